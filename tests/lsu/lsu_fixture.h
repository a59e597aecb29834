// Shared set-up of the LSU tests: a fresh log in the sandbox's product folders, the log's text,
// and JSON parsing of appliance replies written inline in the tests.
#ifndef VELMORA_TESTS_LSU_FIXTURE_H
#define VELMORA_TESTS_LSU_FIXTURE_H

#include <string>

#include <json/json.h>

namespace lsutest {

// Makes /opt/Velmora/conf and /opt/Velmora/log, writes an ost_conf.xml with level 0 and starts the
// common modules. Fails the test outside the sandbox.
void Prepare();

// The whole text of /opt/Velmora/log/Velmora.log ("" when there is none).
std::string LogText();

// Parses `text` as JSON; a text that does not parse fails the test.
Json::Value Parse(const std::string& text);

}  // namespace lsutest

#endif
