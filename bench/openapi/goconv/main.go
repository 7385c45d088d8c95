// goconv writes the OpenAPI documents of every CRD file in a directory the
// way a Go program over the distribution's sigs.k8s.io/yaml would: the CRD is
// read into generic maps, each version's document is built from its schema,
// the object fields and the Kubernetes component schemas, and written as YAML.
//
// Usage: goconv COMPONENTS_JSON CRDS_DIR OUT_DIR
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"sort"
	"strings"

	"sigs.k8s.io/yaml"
)

type obj = map[string]interface{}

const meta = "io.k8s.apimachinery.pkg.apis.meta.v1."

var always = []string{"DeleteOptions", "FieldsV1", "ListMeta", "ManagedFieldsEntry", "ObjectMeta",
	"OwnerReference", "Patch", "Preconditions", "Status", "StatusCause", "StatusDetails", "Time"}

const (
	apiVersionText = "APIVersion defines the versioned schema of this representation of an object. Servers should convert recognized schemas to the latest internal value, and may reject unrecognized values. More info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#resources"
	kindText       = "Kind is a string value representing the REST resource this object represents. Servers may infer this from the endpoint the client submits requests to. Cannot be updated. In CamelCase. More info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#types-kinds"
	objectMetaText = "Standard object's metadata. More info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#metadata"
	listMetaText   = "Standard list metadata. More info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#types-kinds"
)

func reversed(group string) string {
	parts := strings.Split(group, ".")
	for i, j := 0, len(parts)-1; i < j; i, j = i+1, j-1 {
		parts[i], parts[j] = parts[j], parts[i]
	}
	return strings.Join(parts, ".")
}

func ref(name string) obj { return obj{"$ref": "#/components/schemas/" + name} }

func refWith(name, description string) obj {
	return obj{"allOf": []interface{}{ref(name)}, "description": description}
}

func str(description string) obj { return obj{"description": description, "type": "string"} }

func props(s obj) obj {
	p, ok := s["properties"].(obj)
	if !ok {
		p = obj{}
		s["properties"] = p
	}
	return p
}

func freeForm(s obj) {
	if e, _ := s["x-kubernetes-embedded-resource"].(bool); e {
		if p, _ := s["x-kubernetes-preserve-unknown-fields"].(bool); p {
			delete(s, "x-kubernetes-embedded-resource")
			delete(s, "x-kubernetes-preserve-unknown-fields")
			s["type"] = "object"
			s["additionalProperties"] = true
		}
	}
	if p, ok := s["properties"].(obj); ok {
		for _, v := range p {
			if c, ok := v.(obj); ok {
				freeForm(c)
			}
		}
	}
	for _, k := range []string{"additionalProperties", "items"} {
		if c, ok := s[k].(obj); ok {
			freeForm(c)
		}
	}
}

func embedded(s obj) {
	if p, ok := s["properties"].(obj); ok {
		for _, v := range p {
			if c, ok := v.(obj); ok {
				embedded(c)
			}
		}
	}
	for _, k := range []string{"additionalProperties", "items"} {
		if c, ok := s[k].(obj); ok {
			embedded(c)
		}
	}
	if e, _ := s["x-kubernetes-embedded-resource"].(bool); !e {
		return
	}
	p := props(s)
	p["apiVersion"] = str("apiVersion" + strings.TrimPrefix(apiVersionText, "APIVersion"))
	p["kind"] = str("kind" + strings.TrimPrefix(kindText, "Kind"))
	p["metadata"] = refWith(meta+"ObjectMeta", objectMetaText)
	req, _ := s["required"].([]interface{})
	for _, f := range []string{"kind", "apiVersion"} {
		found := false
		for _, r := range req {
			found = found || r == f
		}
		if !found {
			req = append(req, f)
		}
	}
	s["required"] = req
}

func gvk(group, version, kind string) []interface{} {
	return []interface{}{obj{"group": group, "kind": kind, "version": version}}
}

func convert(components obj, data []byte, out string) error {
	var crd obj
	if err := yaml.Unmarshal(data, &crd); err != nil {
		return err
	}
	spec := crd["spec"].(obj)
	group := spec["group"].(string)
	names := spec["names"].(obj)
	kind, listKind, plural := names["kind"].(string), names["listKind"].(string), names["plural"].(string)
	for _, v := range spec["versions"].([]interface{}) {
		version := v.(obj)
		name := version["name"].(string)
		schemas := obj{}
		for _, n := range always {
			schemas[meta+n] = components[meta+n]
		}
		s := obj{"type": "object"}
		if sc, ok := version["schema"].(obj); ok {
			if root, ok := sc["openAPIV3Schema"].(obj); ok {
				freeForm(root)
				s = root
				p := props(s)
				p["metadata"] = refWith(meta+"ObjectMeta", objectMetaText)
				if _, ok := p["apiVersion"]; !ok {
					p["apiVersion"] = str(apiVersionText)
				}
				if _, ok := p["kind"]; !ok {
					p["kind"] = str(kindText)
				}
				embedded(s)
			}
		}
		s["x-kubernetes-group-version-kind"] = gvk(group, name, kind)
		apiVersion := group + "/" + name
		p := props(s)
		for field, value := range map[string]string{"apiVersion": apiVersion, "kind": kind} {
			if f, ok := p[field].(obj); ok {
				f["default"] = value
				f["enum"] = []interface{}{value}
			}
		}
		prefix := reversed(group) + "." + name + "."
		schemas[prefix+kind] = s
		schemas[prefix+listKind] = obj{
			"description": listKind + " is a list of " + kind,
			"properties": obj{
				"apiVersion": str(apiVersionText),
				"items": obj{
					"description": "List of " + plural + ". More info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md",
					"items":       ref(prefix + kind),
					"type":        "array",
				},
				"kind":     str(kindText),
				"metadata": refWith(meta+"ListMeta", listMetaText),
			},
			"required":                        []interface{}{"items"},
			"type":                            "object",
			"x-kubernetes-group-version-kind": gvk(group, name, listKind),
		}
		doc := obj{
			"openapi":    "3.0.0",
			"info":       obj{"title": "Kubernetes CRD Swagger", "version": "v0.1.0"},
			"paths":      obj{},
			"components": obj{"schemas": schemas},
		}
		text, err := yaml.Marshal(doc)
		if err != nil {
			return err
		}
		file := strings.ReplaceAll(group, ".", "_") + "_" + name + "_" + strings.ToLower(kind) + ".yaml"
		if err := os.WriteFile(filepath.Join(out, file), text, 0644); err != nil {
			return err
		}
	}
	return nil
}

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: goconv COMPONENTS_JSON CRDS_DIR OUT_DIR")
		os.Exit(2)
	}
	raw, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var components obj
	if err := json.Unmarshal(raw, &components); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	entries, err := os.ReadDir(os.Args[2])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	names := []string{}
	for _, e := range entries {
		names = append(names, e.Name())
	}
	sort.Strings(names)
	for _, n := range names {
		data, err := os.ReadFile(filepath.Join(os.Args[2], n))
		if err == nil {
			err = convert(components, data, os.Args[3])
		}
		if err != nil {
			fmt.Fprintf(os.Stderr, "%s: %v\n", n, err)
			os.Exit(1)
		}
	}
}
