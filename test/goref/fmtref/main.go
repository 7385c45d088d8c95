// fmtref prints what Go's standard library makes of given inputs, so that the
// tests of platform/gofmt and platform/json can compare our bytes with Go's.
//
// Usage: fmtref MODE < requests. Each line of standard input is one JSON
// request; each answer is one line on standard output, in the same order: a
// JSON object whose values are the base64 of the answer's bytes (so that
// reading an answer needs no JSON string decoding).
//
//	quote      "base64 of any bytes"                  -> {"out": strconv.Quote of them (invalid UTF-8 too)}
//	quotebytes the same as quote
//	duration   nanoseconds                            -> {"out": time.Duration text}
//	float      {"bits": "uint64 decimal", "fmt": "g", "prec": -1}
//	           -> {"out": strconv.FormatFloat, "v": fmt %v, "json": json.Marshal or "error"}
//	parsebool  "base64 of text"                       -> {"value": "true"|"false"} or {"error": msg}
//	parseduration "base64 of text"                    -> {"nanos": decimal} or {"error": msg}
//	rfc3339    {"sec": s, "nsec": n, "offset": seconds east of UTC}
//	           -> {"out": time in a fixed zone of that offset, RFC 3339}
//	json       {"doc": "base64", "prefix": "base64", "indent": "base64"}
//	           -> {"error": msg, "offset": n} for a document json.Unmarshal rejects, else
//	              {"compact": Marshal, "noescape": Encoder without HTML escaping,
//	               "indent": MarshalIndent with prefix and indent}
//	           of the value decoded as the Kubernetes object decoder does (UseNumber, then
//	           int64 when the literal fits, float64 otherwise).
//	typed      {"doc": "base64", "target": "int"|"bool"|"string"|"uint8"|"strings"|"config"}
//	           -> {"error": msg} or {} after json.Unmarshal into that Go type
//	tabwriter  {"minwidth": n, "tabwidth": n, "padding": n, "padchar": "base64 of one byte",
//	            "writes": ["base64", ...]}
//	           -> {"out": what a text/tabwriter.Writer with flags 0 writes for those
//	              Write calls and a final Flush}
package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"strconv"
	"strings"
	"text/tabwriter"
	"time"
)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: fmtref MODE < requests")
		os.Exit(2)
	}
	mode := os.Args[1]
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 256<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		line := in.Bytes()
		if len(bytes.TrimSpace(line)) == 0 {
			continue
		}
		r, err := run(mode, line)
		if err != nil {
			fmt.Fprintf(os.Stderr, "fmtref %s: %v: %s\n", mode, err, line)
			os.Exit(1)
		}
		enc := map[string]string{}
		for k, v := range r {
			enc[k] = base64.StdEncoding.EncodeToString([]byte(v))
		}
		b, err := json.Marshal(enc)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		out.Write(b)
		out.WriteByte('\n')
	}
	if err := in.Err(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

func unb64(s string) ([]byte, error) { return base64.StdEncoding.DecodeString(s) }

// unb64Line decodes a line holding one JSON string of base64.
func unb64Line(line []byte) ([]byte, error) {
	var s string
	if err := json.Unmarshal(line, &s); err != nil {
		return nil, err
	}
	return unb64(s)
}

func run(mode string, line []byte) (map[string]string, error) {
	switch mode {
	case "quote", "quotebytes":
		b, err := unb64Line(line)
		if err != nil {
			return nil, err
		}
		return map[string]string{"out": strconv.Quote(string(b))}, nil
	case "duration":
		var n int64
		if err := json.Unmarshal(line, &n); err != nil {
			return nil, err
		}
		return map[string]string{"out": time.Duration(n).String()}, nil
	case "float":
		var q struct {
			Bits string
			Fmt  string
			Prec int
		}
		if err := json.Unmarshal(line, &q); err != nil {
			return nil, err
		}
		bits, err := strconv.ParseUint(q.Bits, 10, 64)
		if err != nil {
			return nil, err
		}
		f := math.Float64frombits(bits)
		r := map[string]string{
			"out": strconv.FormatFloat(f, q.Fmt[0], q.Prec, 64),
			"v":   fmt.Sprintf("%v", f),
		}
		if j, err := json.Marshal(f); err != nil {
			r["error"] = err.Error()
		} else {
			r["json"] = string(j)
		}
		return r, nil
	case "parsebool":
		b, err := unb64Line(line)
		if err != nil {
			return nil, err
		}
		v, err := strconv.ParseBool(string(b))
		if err != nil {
			return map[string]string{"error": err.Error()}, nil
		}
		return map[string]string{"value": strconv.FormatBool(v)}, nil
	case "parseduration":
		b, err := unb64Line(line)
		if err != nil {
			return nil, err
		}
		d, err := time.ParseDuration(string(b))
		if err != nil {
			return map[string]string{"error": err.Error()}, nil
		}
		return map[string]string{"nanos": strconv.FormatInt(int64(d), 10)}, nil
	case "rfc3339":
		var t struct{ Sec, Nsec, Offset int64 }
		if err := json.Unmarshal(line, &t); err != nil {
			return nil, err
		}
		zone := time.FixedZone("", int(t.Offset))
		return map[string]string{"out": time.Unix(t.Sec, t.Nsec).In(zone).Format(time.RFC3339)}, nil
	case "json":
		return runJSON(line)
	case "typed":
		return runTyped(line)
	case "tabwriter":
		return runTabwriter(line)
	}
	return nil, fmt.Errorf("unknown mode %q", mode)
}

func runJSON(line []byte) (map[string]string, error) {
	var q struct{ Doc, Prefix, Indent string }
	if err := json.Unmarshal(line, &q); err != nil {
		return nil, err
	}
	doc, err := unb64(q.Doc)
	if err != nil {
		return nil, err
	}
	prefix, err := unb64(q.Prefix)
	if err != nil {
		return nil, err
	}
	indent, err := unb64(q.Indent)
	if err != nil {
		return nil, err
	}
	// Errors as plain decoding into interface{} reports them (syntax first,
	// then numbers out of float64 range).
	var plain interface{}
	if err := json.Unmarshal(doc, &plain); err != nil {
		r := map[string]string{"error": err.Error()}
		if se, ok := err.(*json.SyntaxError); ok {
			r["offset"] = strconv.FormatInt(se.Offset, 10)
		}
		return r, nil
	}
	dec := json.NewDecoder(bytes.NewReader(doc))
	dec.UseNumber()
	var v interface{}
	if err := dec.Decode(&v); err != nil {
		return nil, err
	}
	v, err = convertNumbers(v)
	if err != nil {
		return nil, err
	}
	r := map[string]string{}
	compact, err := json.Marshal(v)
	if err != nil {
		return nil, err
	}
	r["compact"] = string(compact)
	var b bytes.Buffer
	enc := json.NewEncoder(&b)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(v); err != nil {
		return nil, err
	}
	r["noescape"] = strings.TrimSuffix(b.String(), "\n")
	ind, err := json.MarshalIndent(v, string(prefix), string(indent))
	if err != nil {
		return nil, err
	}
	r["indent"] = string(ind)
	return r, nil
}

// convertNumbers turns json.Number into int64 when it parses as one, else
// float64, as k8s.io/apimachinery/pkg/util/json does.
func convertNumbers(v interface{}) (interface{}, error) {
	switch t := v.(type) {
	case json.Number:
		if i, err := t.Int64(); err == nil {
			return i, nil
		}
		return t.Float64()
	case map[string]interface{}:
		for k, e := range t {
			c, err := convertNumbers(e)
			if err != nil {
				return nil, err
			}
			t[k] = c
		}
	case []interface{}:
		for i, e := range t {
			c, err := convertNumbers(e)
			if err != nil {
				return nil, err
			}
			t[i] = c
		}
	}
	return v, nil
}

type Features struct {
	EnableAlpha bool `json:"enableAlpha,omitempty"`
	DisableBeta bool `json:"disableBeta,omitempty"`
}

type Config struct {
	Version  int       `json:"version"`
	Features *Features `json:"features,omitempty"`
	Names    []string  `json:"names,omitempty"`
	Size     uint8     `json:"size,omitempty"`
}

func runTyped(line []byte) (map[string]string, error) {
	var q struct{ Doc, Target string }
	if err := json.Unmarshal(line, &q); err != nil {
		return nil, err
	}
	doc, err := unb64(q.Doc)
	if err != nil {
		return nil, err
	}
	var target interface{}
	switch q.Target {
	case "int":
		target = new(int)
	case "int64":
		target = new(int64)
	case "uint8":
		target = new(uint8)
	case "float64":
		target = new(float64)
	case "bool":
		target = new(bool)
	case "string":
		target = new(string)
	case "strings":
		target = new([]string)
	case "map":
		target = new(map[string]string)
	case "config":
		target = new(Config)
	default:
		return nil, fmt.Errorf("unknown target %q", q.Target)
	}
	if err := json.Unmarshal(doc, target); err != nil {
		return map[string]string{"error": err.Error()}, nil
	}
	return map[string]string{}, nil
}

func runTabwriter(line []byte) (map[string]string, error) {
	var q struct {
		Minwidth, Tabwidth, Padding int
		Padchar                     string
		Writes                      []string
	}
	if err := json.Unmarshal(line, &q); err != nil {
		return nil, err
	}
	pad, err := unb64(q.Padchar)
	if err != nil || len(pad) != 1 {
		return nil, fmt.Errorf("padchar must be one byte")
	}
	var b bytes.Buffer
	w := tabwriter.NewWriter(&b, q.Minwidth, q.Tabwidth, q.Padding, pad[0], 0)
	for _, s := range q.Writes {
		chunk, err := unb64(s)
		if err != nil {
			return nil, err
		}
		if _, err := w.Write(chunk); err != nil {
			return nil, err
		}
	}
	if err := w.Flush(); err != nil {
		return nil, err
	}
	return map[string]string{"out": b.String()}, nil
}
