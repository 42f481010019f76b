// SPDX-License-Identifier: Apache-2.0
#include "registration/drift.h"

#include <gtest/gtest.h>

TEST(DriftedFields, WhatTheAgentShowsAgainstWhatWasSent) {
  const std::string sent =
      R"({"id": "web-1", "name": "web", "address": "192.0.2.10", "PORT": 80, "Tags": ["a"], "Meta": {"v": "1"}})";
  struct Case {
    const char* document;
    const char* answer;
    const char* drifted;
  };
  const Case cases[] = {
      // The agent's own form of the same registration: nothing.
      {sent.c_str(),
       R"({"ID": "web-1", "Service": "web", "Address": "192.0.2.10", "Port": 80, "Tags": ["a"], "Meta": {"v": "1"},
           "Weights": {"Passing": 1}})",
       ""},
      {sent.c_str(), R"({"Address": "192.0.2.99", "Port": 8080, "Tags": ["a"], "Meta": {"v": "1"}})", "Address, Port"},
      {sent.c_str(), R"({"Address": "192.0.2.10", "Port": 80, "Tags": ["a", "b"], "Meta": {"v": "2"}})", "Tags, Meta"},
      // What the document leaves out is compared as the agent fills it.
      {R"({"Name": "web"})", R"({"Address": "", "Port": 0, "Tags": null, "Meta": {}})", ""},
      {R"({"Name": "web", "Tags": null})", R"({"Tags": ["x"]})", "Tags"},
      // The last of a repeated member counts; a member the answer lacks says nothing.
      {R"({"Port": 1, "port": 2})", R"({"Port": 2})", ""},
      {sent.c_str(), R"({"ID": "web-1"})", ""},
      // Neither side readable: nothing to say.
      {sent.c_str(), "<html>", ""},
      {"[1]", R"({"Port": 2})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(driftedFields(c.document, c.answer), c.drifted);
  }
}
