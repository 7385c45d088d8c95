// scaffoldref answers what Go's own parsers make of generated project files,
// so that tests can check scaffolded sources, templates and module files with
// the tools that will read them.
//
// Usage: scaffoldref MODE < requests. Each line of standard input is one JSON
// request {"name": "...", "text": "..."}; each answer is one JSON line in the
// same order: {"err": the parser's error, empty when it accepted the text}.
//
//	template  text/template parsing, without checking that functions exist
//	gosrc     go/parser, a whole source file
//	gomod     golang.org/x/mod/modfile, strict; the answer also carries "go",
//	          "module", "require" (["path version", ...]) and "replace"
//	          (["old => new", ...])
//	modpath   golang.org/x/mod/module.CheckPath of the text
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"go/parser"
	"go/token"
	"os"
	"regexp"
	"text/template/parse"

	"golang.org/x/mod/modfile"
	"golang.org/x/mod/module"
)

var goLine = regexp.MustCompile(`(?m)^go ([0-9.]+)$`)

var threePartGo = regexp.MustCompile(`(?m)^go (1\.[0-9]+)\.[0-9]+$`)

type request struct {
	Name string `json:"name"`
	Text string `json:"text"`
}

type answer struct {
	Err     string   `json:"err"`
	Go      string   `json:"go,omitempty"`
	Module  string   `json:"module,omitempty"`
	Require []string `json:"require,omitempty"`
	Replace []string `json:"replace,omitempty"`
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

func handle(mode string, r request) answer {
	switch mode {
	case "template":
		t := parse.New(r.Name)
		t.Mode = parse.SkipFuncCheck | parse.ParseComments
		_, err := t.Parse(r.Text, "{{", "}}", map[string]*parse.Tree{})
		return answer{Err: errText(err)}
	case "gosrc":
		_, err := parser.ParseFile(token.NewFileSet(), r.Name, r.Text, parser.AllErrors)
		return answer{Err: errText(err)}
	case "gomod":
		// The distribution's x/mod predates three-part Go versions
		// ("go 1.24.9"): such a go line is checked here and read as its
		// minor version.
		text := threePartGo.ReplaceAllString(r.Text, "go $1")
		f, err := modfile.Parse(r.Name, []byte(text), nil)
		if err != nil {
			return answer{Err: err.Error()}
		}
		a := answer{}
		if m := goLine.FindStringSubmatch(r.Text); m != nil {
			a.Go = m[1]
		}
		if f.Module != nil {
			a.Module = f.Module.Mod.Path
		}
		for _, req := range f.Require {
			a.Require = append(a.Require, req.Mod.Path+" "+req.Mod.Version)
		}
		for _, rep := range f.Replace {
			a.Replace = append(a.Replace, rep.Old.Path+" => "+rep.New.Path)
		}
		return a
	case "modpath":
		return answer{Err: errText(module.CheckPath(r.Text))}
	}
	return answer{Err: "unknown mode " + mode}
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: scaffoldref template|gosrc|gomod|modpath < requests")
		os.Exit(2)
	}
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 0, 1<<20), 64<<20)
	out := json.NewEncoder(os.Stdout)
	out.SetEscapeHTML(false)
	for in.Scan() {
		var r request
		if err := json.Unmarshal(in.Bytes(), &r); err != nil {
			fmt.Fprintln(os.Stderr, "bad request:", err)
			os.Exit(1)
		}
		if err := out.Encode(handle(os.Args[1], r)); err != nil {
			os.Exit(1)
		}
	}
}
