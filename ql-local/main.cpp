// ql-local: the recognition service. No arguments; requests on standard
// input, events on standard output.
#include "binding/orlay_binding.h"
#include "service/service_main.h"

int main() {
  ql::local::binding::silence_engine_log();
  ql::local::binding::quiet_engine_aborts();
  std::shared_ptr<ql::local::Engine> engine = ql::local::binding::make_orlay_engine();
  return ql::local::service_main(std::move(engine));
}
