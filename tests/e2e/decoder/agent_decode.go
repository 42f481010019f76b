// SPDX-License-Identifier: Apache-2.0

// Reads a registration document from standard input the way the registry
// agent decodes one: Go's JSON decoder, its first value, into the service's
// fields, the ID falling back to the name. Prints what it read as JSON, or
// the decoder's error with status 1. The tests take their expectations of
// which service a document names from here, not from memory.
package main

import (
	"encoding/json"
	"fmt"
	"os"
)

type service struct {
	ID        string
	Name      string
	Namespace string
	Partition string
}

func main() {
	var s service
	if err := json.NewDecoder(os.Stdin).Decode(&s); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if s.ID == "" {
		s.ID = s.Name
	}
	out, err := json.Marshal(s)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	os.Stdout.Write(out)
}
