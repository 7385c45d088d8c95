// semverref prints what the distribution's semantic-version library makes of
// given versions and constraints, so that the tests of platform/semver can
// compare our answers with its answers.
//
// Usage: semverref MODE < requests. One JSON request per line; one answer per
// line, a JSON object whose values are the base64 of the answer's bytes.
//
//	version     "text" -> {"error": msg} or {"original", "string", "major", "minor",
//	            "patch", "prerelease", "metadata"}
//	constraint  {"constraint": c, "versions": [v...]} -> {"error": msg} or
//	            {"string": c as the library writes it back, "checks": one letter per
//	            version: "t" satisfied, "f" not, "x" not a version}
//	sort        [v...] -> {"out": the valid ones sorted ascending, as written, one per line}
//	compare     [a, b] -> {"out": "-1", "0" or "1"} or {"error": msg}
package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"os"
	"sort"
	"strconv"
	"strings"

	"github.com/Masterminds/semver"
)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: semverref MODE < requests")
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
		answer, err := run(mode, line)
		if err != nil {
			fmt.Fprintf(os.Stderr, "semverref %s: %v\n", mode, err)
			os.Exit(1)
		}
		enc := map[string]string{}
		for k, v := range answer {
			enc[k] = base64.StdEncoding.EncodeToString([]byte(v))
		}
		b, _ := json.Marshal(enc)
		out.Write(b)
		out.WriteByte('\n')
	}
}

func run(mode string, line []byte) (map[string]string, error) {
	switch mode {
	case "version":
		var s string
		if err := json.Unmarshal(line, &s); err != nil {
			return nil, err
		}
		v, err := semver.NewVersion(s)
		if err != nil {
			return map[string]string{"error": err.Error()}, nil
		}
		return map[string]string{
			"original":   v.Original(),
			"string":     v.String(),
			"major":      strconv.FormatUint(v.Major(), 10),
			"minor":      strconv.FormatUint(v.Minor(), 10),
			"patch":      strconv.FormatUint(v.Patch(), 10),
			"prerelease": v.Prerelease(),
			"metadata":   v.Metadata(),
		}, nil
	case "constraint":
		var q struct {
			Constraint string
			Versions   []string
		}
		if err := json.Unmarshal(line, &q); err != nil {
			return nil, err
		}
		c, err := semver.NewConstraint(q.Constraint)
		if err != nil {
			return map[string]string{"error": err.Error()}, nil
		}
		var checks strings.Builder
		for _, s := range q.Versions {
			v, err := semver.NewVersion(s)
			switch {
			case err != nil:
				checks.WriteByte('x')
			case c.Check(v):
				checks.WriteByte('t')
			default:
				checks.WriteByte('f')
			}
		}
		return map[string]string{"string": c.String(), "checks": checks.String()}, nil
	case "sort":
		var list []string
		if err := json.Unmarshal(line, &list); err != nil {
			return nil, err
		}
		var vs []*semver.Version
		for _, s := range list {
			if v, err := semver.NewVersion(s); err == nil {
				vs = append(vs, v)
			}
		}
		sort.Sort(semver.Collection(vs))
		sorted := make([]string, 0, len(vs))
		for _, v := range vs {
			sorted = append(sorted, v.Original())
		}
		return map[string]string{"out": strings.Join(sorted, "\n")}, nil
	case "compare":
		var pair [2]string
		if err := json.Unmarshal(line, &pair); err != nil {
			return nil, err
		}
		a, err := semver.NewVersion(pair[0])
		if err != nil {
			return map[string]string{"error": err.Error()}, nil
		}
		b, err := semver.NewVersion(pair[1])
		if err != nil {
			return map[string]string{"error": err.Error()}, nil
		}
		return map[string]string{"out": strconv.Itoa(a.Compare(b))}, nil
	}
	return nil, fmt.Errorf("unknown mode %q", mode)
}
