// ql-local with a scripted engine, so tests can drive the real service loop
// through pipes. QL_SCRIPT_TEXT sets the transcript text.
#include <cstdlib>

#include "binding/fake/scripted_engine.h"
#include "service/service_main.h"

int main() {
  auto engine = std::make_shared<ql::local::fakes::ScriptedEngine>();
  if (const char* text = std::getenv("QL_SCRIPT_TEXT")) engine->script.text = text;
  return ql::local::service_main(std::move(engine));
}
