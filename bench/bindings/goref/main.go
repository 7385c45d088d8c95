// goref writes Go model types for every CRD file of a directory the short way
// a Go program over the distribution's sigs.k8s.io/yaml and go/format would:
// each CRD is read into generic maps, each version's schema becomes one struct
// per object node (JSON tags, pointers for optional scalars and structs, the
// descriptions as comments) beside its list type, and the file of each kind
// and version is formatted by go/format and written under the reversed group.
//
// Usage: goref CRDS_DIR OUT_DIR
package main

import (
	"fmt"
	"go/format"
	"os"
	"path/filepath"
	"sort"
	"strings"

	"sigs.k8s.io/yaml"
)

type obj = map[string]interface{}

// goName turns a JSON field name into an exported Go name.
func goName(s string) string {
	var b strings.Builder
	upper := true
	for _, r := range s {
		if r == '-' || r == '_' || r == '.' || r == '$' {
			upper = true
			continue
		}
		if upper && r >= 'a' && r <= 'z' {
			r -= 'a' - 'A'
		}
		upper = false
		b.WriteRune(r)
	}
	return b.String()
}

type file struct {
	types []string
}

func comment(b *strings.Builder, s obj, indent string) {
	d, _ := s["description"].(string)
	for _, line := range strings.Split(d, "\n") {
		if line != "" {
			fmt.Fprintf(b, "%s// %s\n", indent, line)
		}
	}
}

// typeOf gives the Go type of schema s, adding the structs it needs.
func (f *file) typeOf(name string, s obj) (string, bool) {
	switch s["type"] {
	case "string":
		return "string", true
	case "integer":
		return "int64", true
	case "number":
		return "float64", true
	case "boolean":
		return "bool", true
	case "array":
		items, _ := s["items"].(obj)
		t, _ := f.typeOf(name+"Item", items)
		return "[]" + t, false
	case "object":
		props, _ := s["properties"].(obj)
		if len(props) == 0 {
			if ap, ok := s["additionalProperties"].(obj); ok {
				t, _ := f.typeOf(name+"Value", ap)
				return "map[string]" + t, false
			}
			return "map[string]interface{}", false
		}
		f.structOf(name, s, false)
		return name, true
	}
	return "interface{}", false
}

func (f *file) structOf(name string, s obj, root bool) {
	props, _ := s["properties"].(obj)
	keys := make([]string, 0, len(props))
	for k := range props {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	var b strings.Builder
	comment(&b, s, "")
	fmt.Fprintf(&b, "type %s struct {\n", name)
	for _, k := range keys {
		p, _ := props[k].(obj)
		comment(&b, p, "\t")
		t, pointer := "", false
		if root && k == "metadata" {
			t, pointer = "metav1.ObjectMeta", true
		} else {
			t, pointer = f.typeOf(name+goName(k), p)
		}
		if pointer {
			t = "*" + t
		}
		fmt.Fprintf(&b, "\t%s %s `json:\"%s,omitempty\"`\n", goName(k), t, k)
	}
	b.WriteString("}\n")
	f.types = append(f.types, b.String())
}

func reversed(group string) []string {
	parts := strings.Split(group, ".")
	for i, j := 0, len(parts)-1; i < j; i, j = i+1, j-1 {
		parts[i], parts[j] = parts[j], parts[i]
	}
	return parts
}

func convert(data []byte, out string) error {
	var crd obj
	if err := yaml.Unmarshal(data, &crd); err != nil {
		return err
	}
	spec := crd["spec"].(obj)
	group := spec["group"].(string)
	names := spec["names"].(obj)
	kind, _ := names["kind"].(string)
	for _, v := range spec["versions"].([]interface{}) {
		version := v.(obj)
		name := version["name"].(string)
		root := obj{"type": "object"}
		if sc, ok := version["schema"].(obj); ok {
			if r, ok := sc["openAPIV3Schema"].(obj); ok {
				root = r
			}
		}
		// Every kind has the fields of every object, as a served CRD's schema does.
		props, _ := root["properties"].(obj)
		if props == nil {
			props = obj{}
			root["properties"] = props
		}
		for _, k := range []string{"apiVersion", "kind"} {
			if _, ok := props[k]; !ok {
				props[k] = obj{"type": "string"}
			}
		}
		props["metadata"] = obj{"type": "object"}
		f := &file{}
		f.structOf(kind, root, true)
		var src strings.Builder
		fmt.Fprintf(&src, "// Package %s contains generated models.\npackage %s\n\n", name, name)
		src.WriteString("import metav1 \"dev.velmora.io/models/io/k8s/meta/v1\"\n\n")
		for i := len(f.types) - 1; i >= 0; i-- {
			src.WriteString(f.types[i])
			src.WriteString("\n")
		}
		fmt.Fprintf(&src, "// %sList is a list of %s.\ntype %sList struct {\n", kind, kind, kind)
		src.WriteString("\tAPIVersion *string `json:\"apiVersion,omitempty\"`\n")
		fmt.Fprintf(&src, "\tItems []%s `json:\"items\"`\n", kind)
		src.WriteString("\tKind *string `json:\"kind,omitempty\"`\n")
		src.WriteString("\tMetadata *metav1.ListMeta `json:\"metadata,omitempty\"`\n}\n")
		formatted, err := format.Source([]byte(src.String()))
		if err != nil {
			return err
		}
		dir := filepath.Join(append(append([]string{out}, reversed(group)...), name)...)
		if err := os.MkdirAll(dir, 0755); err != nil {
			return err
		}
		if err := os.WriteFile(filepath.Join(dir, strings.ToLower(kind)+".go"), formatted, 0644); err != nil {
			return err
		}
	}
	return nil
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: goref CRDS_DIR OUT_DIR")
		os.Exit(2)
	}
	entries, err := os.ReadDir(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	for _, e := range entries {
		ext := filepath.Ext(e.Name())
		if e.IsDir() || (ext != ".yaml" && ext != ".yml") {
			continue
		}
		data, err := os.ReadFile(filepath.Join(os.Args[1], e.Name()))
		if err == nil {
			err = convert(data, os.Args[2])
		}
		if err != nil {
			fmt.Fprintf(os.Stderr, "%s: %v\n", e.Name(), err)
			os.Exit(1)
		}
	}
}
