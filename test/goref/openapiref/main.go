// openapiref validates values against OpenAPI v3 schemas with the Go
// validator the Kubernetes API server uses for custom resources
// (k8s.io/kube-openapi/pkg/validation), and prints what it reports: the
// reference for the differential tests of platform/kubeschema.
//
//	openapiref < cases
//
// Standard input holds one case per line, a JSON object {"schema": S,
// "value": V}. Values decode as the Kubernetes decoder decodes them: a number
// that parses as int64 is an integer, any other a float64. For each case one
// line is printed: a JSON array of the errors, each {"code": C, "name": N,
// "message": M} with the validator's error code (422 for the errors of anyOf,
// oneOf, allOf and not), the dotted name and the message.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"os"

	"k8s.io/kube-openapi/pkg/validation/errors"
	"k8s.io/kube-openapi/pkg/validation/spec"
	"k8s.io/kube-openapi/pkg/validation/strfmt"
	"k8s.io/kube-openapi/pkg/validation/validate"
)

type testCase struct {
	Schema json.RawMessage `json:"schema"`
	Value  json.RawMessage `json:"value"`
}

type reported struct {
	Code    int32  `json:"code"`
	Name    string `json:"name"`
	Message string `json:"message"`
}

// convert turns json.Number into int64 or float64, as the Kubernetes
// unstructured decoder does.
func convert(v interface{}) interface{} {
	switch t := v.(type) {
	case json.Number:
		if i, err := t.Int64(); err == nil {
			return i
		}
		f, _ := t.Float64()
		return f
	case map[string]interface{}:
		for k, e := range t {
			t[k] = convert(e)
		}
		return t
	case []interface{}:
		for i, e := range t {
			t[i] = convert(e)
		}
		return t
	}
	return v
}

// validators holds the validator made for each schema text, so that cases
// sharing a schema share its validator, as a server shares one per CRD.
var validators = map[string]*validate.SchemaValidator{}

func validatorOf(raw json.RawMessage) (*validate.SchemaValidator, error) {
	if v, ok := validators[string(raw)]; ok {
		return v, nil
	}
	schema := new(spec.Schema)
	if err := json.Unmarshal(raw, schema); err != nil {
		return nil, err
	}
	v := validate.NewSchemaValidator(schema, nil, "", strfmt.Default)
	validators[string(raw)] = v
	return v, nil
}

func run(line []byte) ([]reported, error) {
	var c testCase
	if err := json.Unmarshal(line, &c); err != nil {
		return nil, err
	}
	validator, err := validatorOf(c.Schema)
	if err != nil {
		return nil, err
	}
	dec := json.NewDecoder(bytes.NewReader(c.Value))
	dec.UseNumber()
	var value interface{}
	if err := dec.Decode(&value); err != nil {
		return nil, err
	}
	value = convert(value)
	result := validator.Validate(value)
	out := []reported{}
	for _, e := range result.Errors {
		r := reported{Message: e.Error()}
		if v, ok := e.(*errors.Validation); ok {
			r.Code = v.Code()
			r.Name = v.Name
		} else if coded, ok := e.(errors.Error); ok {
			r.Code = coded.Code()
		}
		out = append(out, r)
	}
	return out, nil
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for in.Scan() {
		if len(bytes.TrimSpace(in.Bytes())) == 0 {
			continue
		}
		errs, err := run(in.Bytes())
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		b, _ := json.Marshal(errs)
		w.Write(b)
		w.WriteString("\n")
	}
}
