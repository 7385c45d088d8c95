// tmplref answers what Go's text/template makes of a template and its data, so
// that the tests of platform/tmpl can compare our bytes with Go's.
//
// Usage: tmplref [MODE] < requests. Each line of standard input is one JSON
// request; each answer is one line on standard output, in the same order: a
// JSON object whose values are the base64 of the answer's bytes.
//
//	{"name": "t", "text": "...", "data": any, "missingkey": "default|zero|error",
//	 "left": "{{", "right": "}}", "exec": "name to execute", "funcs": "batch"}
//	-> {"out": what was written (also before a failure), "err": the error text, when any}
//
// The data is decoded as the Kubernetes object decoder does: a number that
// parses as int64 is an int64, any other a float64. Parse and execution errors
// are answers, not failures of the program. "funcs": "batch" adds the functions
// dict, toYAML and indent; "funcs": "chart" adds the template function library
// (without env and expandenv) and, over it, the functions chart templates get
// from their renderer: toYaml, fromYaml, fromYamlArray, toJson, fromJson,
// fromJsonArray, required, include and tpl.
//
// With "templates" (name -> text) the request is a chart's rendering: every
// template is parsed into one set, and each whose base name does not begin
// with "_" is executed in name order on the data; "out" holds, for each, a
// line "# NAME" and what it wrote.
package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"path"
	"sort"
	"strings"
	"text/template"

	"github.com/Masterminds/sprig"
	"sigs.k8s.io/yaml"
)

type request struct {
	Name       string          `json:"name"`
	Text       string          `json:"text"`
	Data       json.RawMessage `json:"data"`
	MissingKey string          `json:"missingkey"`
	Left       string          `json:"left"`
	Right      string          `json:"right"`
	Exec       string          `json:"exec"`
	Funcs      string            `json:"funcs"`
	Templates  map[string]string `json:"templates"`
}

func convert(v interface{}) interface{} {
	switch x := v.(type) {
	case json.Number:
		if i, err := x.Int64(); err == nil {
			return i
		}
		f, _ := x.Float64()
		return f
	case []interface{}:
		for i := range x {
			x[i] = convert(x[i])
		}
		return x
	case map[string]interface{}:
		for k := range x {
			x[k] = convert(x[k])
		}
		return x
	}
	return v
}

var batchFuncs = template.FuncMap{
	"dict": func(kv ...interface{}) (map[string]interface{}, error) {
		if len(kv)%2 != 0 {
			return nil, errors.New("dict: requires an even number of arguments")
		}
		m := map[string]interface{}{}
		for i := 0; i < len(kv); i += 2 {
			k, ok := kv[i].(string)
			if !ok {
				return nil, fmt.Errorf("dict: argument %d must be a string key", i)
			}
			m[k] = kv[i+1]
		}
		return m, nil
	},
	"toYAML": func(v interface{}) (string, error) {
		b, err := yaml.Marshal(v)
		if err != nil {
			return "", fmt.Errorf("toYAML: %w", err)
		}
		return strings.TrimSuffix(string(b), "\n"), nil
	},
	"indent": func(n int, s string) string {
		if s == "" {
			return ""
		}
		pad := strings.Repeat(" ", n)
		parts := strings.Split(s, "\n")
		for i := range parts {
			parts[i] = pad + parts[i]
		}
		return strings.Join(parts, "\n")
	},
}

// The library and the renderer's functions over it, bound to the set `t`.
func chartFuncs(t *template.Template) template.FuncMap {
	f := sprig.TxtFuncMap()
	delete(f, "env")
	delete(f, "expandenv")
	f["toYaml"] = func(v interface{}) string {
		b, err := yaml.Marshal(v)
		if err != nil {
			return ""
		}
		return strings.TrimSuffix(string(b), "\n")
	}
	f["fromYaml"] = func(s string) map[string]interface{} {
		m := map[string]interface{}{}
		if err := yaml.Unmarshal([]byte(s), &m); err != nil {
			m["Error"] = err.Error()
		}
		return m
	}
	f["fromYamlArray"] = func(s string) []interface{} {
		a := []interface{}{}
		if err := yaml.Unmarshal([]byte(s), &a); err != nil {
			a = []interface{}{err.Error()}
		}
		return a
	}
	f["toJson"] = func(v interface{}) string {
		b, err := json.Marshal(v)
		if err != nil {
			return ""
		}
		return string(b)
	}
	f["fromJson"] = func(s string) map[string]interface{} {
		m := map[string]interface{}{}
		if err := json.Unmarshal([]byte(s), &m); err != nil {
			m["Error"] = err.Error()
		}
		return m
	}
	f["fromJsonArray"] = func(s string) []interface{} {
		a := []interface{}{}
		if err := json.Unmarshal([]byte(s), &a); err != nil {
			a = []interface{}{err.Error()}
		}
		return a
	}
	f["required"] = func(warn string, val interface{}) (interface{}, error) {
		if val == nil {
			return val, errors.New(warn)
		} else if _, ok := val.(string); ok && val == "" {
			return val, errors.New(warn)
		}
		return val, nil
	}
	f["include"] = func(name string, data interface{}) (string, error) {
		var b strings.Builder
		if err := t.ExecuteTemplate(&b, name, data); err != nil {
			return "", err
		}
		return b.String(), nil
	}
	f["tpl"] = func(text string, data interface{}) (string, error) {
		c, err := t.Clone()
		if err != nil {
			return "", err
		}
		if _, err := c.New(t.Name()).Parse(text); err != nil {
			return "", err
		}
		var b strings.Builder
		if err := c.ExecuteTemplate(&b, t.Name(), data); err != nil {
			return "", err
		}
		return b.String(), nil
	}
	return f
}

func answer(q request) map[string]string {
	var data interface{}
	if len(q.Data) > 0 {
		d := json.NewDecoder(bytes.NewReader(q.Data))
		d.UseNumber()
		if err := d.Decode(&data); err != nil {
			return map[string]string{"err": "bad data: " + err.Error()}
		}
		data = convert(data)
	}
	t := template.New(q.Name)
	if q.Left != "" || q.Right != "" {
		t.Delims(q.Left, q.Right)
	}
	if q.MissingKey != "" {
		t.Option("missingkey=" + q.MissingKey)
	}
	if q.Funcs == "batch" {
		t.Funcs(batchFuncs)
	}
	if q.Funcs == "chart" {
		t.Funcs(chartFuncs(t))
	}
	if q.Templates != nil {
		return renderAll(t, q.Templates, data)
	}
	if _, err := t.Parse(q.Text); err != nil {
		return map[string]string{"out": "", "err": err.Error()}
	}
	var b bytes.Buffer
	var err error
	if q.Exec != "" {
		err = t.ExecuteTemplate(&b, q.Exec, data)
	} else {
		err = t.Execute(&b, data)
	}
	r := map[string]string{"out": b.String()}
	if err != nil {
		r["err"] = err.Error()
	}
	return r
}

func renderAll(t *template.Template, templates map[string]string, data interface{}) map[string]string {
	names := make([]string, 0, len(templates))
	for n := range templates {
		names = append(names, n)
	}
	sort.Strings(names)
	for _, n := range names {
		if _, err := t.New(n).Parse(templates[n]); err != nil {
			return map[string]string{"out": "", "err": err.Error()}
		}
	}
	var b strings.Builder
	for _, n := range names {
		if strings.HasPrefix(path.Base(n), "_") {
			continue
		}
		b.WriteString("# " + n + "\n")
		if err := t.ExecuteTemplate(&b, n, data); err != nil {
			return map[string]string{"out": b.String(), "err": err.Error()}
		}
		b.WriteString("\n")
	}
	return map[string]string{"out": b.String()}
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 256<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		line := in.Bytes()
		if len(bytes.TrimSpace(line)) == 0 {
			continue
		}
		var q request
		if err := json.Unmarshal(line, &q); err != nil {
			fmt.Fprintf(os.Stderr, "tmplref: %v: %s\n", err, line)
			os.Exit(1)
		}
		enc := map[string]string{}
		for k, v := range answer(q) {
			enc[k] = base64.StdEncoding.EncodeToString([]byte(v))
		}
		b, _ := json.Marshal(enc)
		out.Write(b)
		out.WriteByte('\n')
	}
	if err := in.Err(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
