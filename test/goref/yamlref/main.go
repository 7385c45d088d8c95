// yamlref prints what Go's sigs.k8s.io/yaml (over gopkg.in/yaml.v2) and
// encoding/json make of a document: the reference bytes for the differential
// tests of platform/yaml.
//
//	yamlref [-in json|yaml|yaml-stream|json-batch|yaml-batch] [-out yaml|json|value]
//
// -in json reads one JSON text; -in yaml one YAML document (YAMLToJSON);
// -in yaml-stream splits a stream into documents first, at lines that begin
// with "---" followed by nothing but blanks or a comment (other text after
// "---" is an error), skipping documents made only of white space.
//
// -out json prints the YAMLToJSON bytes (or the JSON input unchanged); -out
// value prints the JSON encoding of the value the Kubernetes decoder builds
// (a number that parses as int64 stays an integer, any other becomes a
// float64); -out yaml prints JSONToYAML of that encoding, so what a value
// becomes once written as JSON by Go. With yaml-stream
// every output document is preceded by "---\n"; JSON outputs end with "\n".
// Errors go to standard error and exit with status 1.
//
// The batch inputs hold many documents separated by NUL bytes, each converted
// on its own (-in json-batch as -in json, -in yaml-batch as -in yaml); every
// result is preceded by "---\n", and a failed conversion prints "!error\n"
// in place of its output, so one run answers a whole corpus. With -errors a
// failed conversion prints "!error " and the error's text as a Go string
// literal instead.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"os"
	"strconv"
	"strings"

	"sigs.k8s.io/yaml"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, "yamlref:", err)
	os.Exit(1)
}

// split cuts a stream into documents as the Kubernetes YAML reader does.
func split(b []byte) ([][]byte, error) {
	var docs [][]byte
	var cur []byte
	for _, line := range bytes.SplitAfter(b, []byte("\n")) {
		if bytes.HasPrefix(line, []byte("---")) {
			rest := strings.TrimSpace(string(line[3:]))
			if len(rest) > 0 && rest[0] != '#' {
				return nil, fmt.Errorf("invalid Yaml document separator: %s", rest)
			}
			docs = append(docs, cur)
			cur = nil
			continue
		}
		cur = append(cur, line...)
	}
	docs = append(docs, cur)
	var out [][]byte
	for _, d := range docs {
		if len(bytes.TrimSpace(d)) > 0 {
			out = append(out, d)
		}
	}
	return out, nil
}

func numbers(v interface{}) interface{} {
	switch t := v.(type) {
	case json.Number:
		if i, err := t.Int64(); err == nil {
			return i
		}
		f, _ := t.Float64()
		return f
	case map[string]interface{}:
		for k, e := range t {
			t[k] = numbers(e)
		}
	case []interface{}:
		for i, e := range t {
			t[i] = numbers(e)
		}
	}
	return v
}

// value re-encodes JSON text after the Kubernetes number decoding.
func value(j []byte) ([]byte, error) {
	d := json.NewDecoder(bytes.NewReader(j))
	d.UseNumber()
	var v interface{}
	if err := d.Decode(&v); err != nil {
		return nil, err
	}
	return json.Marshal(numbers(v))
}

func convert(j []byte, out string, reencode bool) ([]byte, error) {
	switch out {
	case "json":
		return append(j, '\n'), nil
	case "value":
		v, err := value(j)
		if err != nil {
			return nil, err
		}
		return append(v, '\n'), nil
	case "yaml":
		if reencode {
			v, err := value(j)
			if err != nil {
				return nil, err
			}
			j = v
		}
		return yaml.JSONToYAML(j)
	}
	return nil, fmt.Errorf("unknown -out %q", out)
}

func main() {
	in := flag.String("in", "json", "input format: json, yaml or yaml-stream")
	out := flag.String("out", "yaml", "output format: yaml, json or value")
	errors := flag.Bool("errors", false, "batch inputs: print the text of each error")
	flag.Parse()
	b, err := io.ReadAll(os.Stdin)
	if err != nil {
		fail(err)
	}
	w := bufio.NewWriterSize(os.Stdout, 1<<16)
	defer w.Flush()
	switch *in {
	case "json":
		o, err := convert(b, *out, true)
		if err != nil {
			fail(err)
		}
		w.Write(o)
	case "yaml":
		j, err := yaml.YAMLToJSON(b)
		if err != nil {
			fail(fmt.Errorf("error converting YAML to JSON: %w", err))
		}
		o, err := convert(j, *out, true)
		if err != nil {
			fail(err)
		}
		w.Write(o)
	case "yaml-stream":
		docs, err := split(b)
		if err != nil {
			fail(err)
		}
		for _, d := range docs {
			j, err := yaml.YAMLToJSON(d)
			if err != nil {
				w.Flush()
				fail(fmt.Errorf("error converting YAML to JSON: %w", err))
			}
			o, err := convert(j, *out, true)
			if err != nil {
				w.Flush()
				fail(err)
			}
			w.WriteString("---\n")
			w.Write(o)
		}
	case "json-batch", "yaml-batch":
		for _, d := range bytes.Split(b, []byte{0}) {
			w.WriteString("---\n")
			j := d
			var err error
			if *in == "yaml-batch" {
				j, err = yaml.YAMLToJSON(d)
			}
			var o []byte
			if err == nil {
				o, err = convert(j, *out, true)
			}
			if err != nil && *errors {
				w.WriteString("!error " + strconv.Quote(err.Error()) + "\n")
				continue
			}
			if err != nil {
				w.WriteString("!error\n")
				continue
			}
			w.Write(o)
		}
	default:
		fail(fmt.Errorf("unknown -in %q", *in))
	}
}
