// Fake ggml back-end registries with GPU and accelerator devices, so the
// device-choice branches can run on a machine that has only a CPU. Their
// back ends are CPU back ends in disguise.
#pragma once

#include <string>
#include <vector>

#include "ggml-backend-impl.h"
#include "ggml-cpu.h"

namespace orlay_test {

struct FakeDevice {
  std::string name;
  enum ggml_backend_dev_type type;
  ggml_backend_device device{};
};

struct FakeRegistry {
  std::string name;
  std::vector<FakeDevice*> devices;  // kept for the process's life
  ggml_backend_reg reg{};
};

inline const char* fake_dev_name(ggml_backend_dev_t d) { return static_cast<FakeDevice*>(d->context)->name.c_str(); }
inline const char* fake_dev_description(ggml_backend_dev_t d) { return fake_dev_name(d); }
inline void fake_dev_memory(ggml_backend_dev_t, size_t* free, size_t* total) { *free = *total = 0; }
inline enum ggml_backend_dev_type fake_dev_type(ggml_backend_dev_t d) { return static_cast<FakeDevice*>(d->context)->type; }
inline void fake_dev_props(ggml_backend_dev_t d, ggml_backend_dev_props* props) {
  *props = {};
  props->name = fake_dev_name(d);
  props->description = fake_dev_name(d);
  props->type = fake_dev_type(d);
}
inline ggml_backend_t fake_dev_init(ggml_backend_dev_t, const char*) { return ggml_backend_cpu_init(); }
inline ggml_backend_buffer_type_t fake_dev_buft(ggml_backend_dev_t) { return ggml_backend_cpu_buffer_type(); }
inline bool fake_dev_supports_op(ggml_backend_dev_t, const ggml_tensor*) { return true; }
inline bool fake_dev_supports_buft(ggml_backend_dev_t, ggml_backend_buffer_type_t) { return true; }

inline const char* fake_reg_name(ggml_backend_reg_t r) { return static_cast<FakeRegistry*>(r->context)->name.c_str(); }
inline size_t fake_reg_count(ggml_backend_reg_t r) { return static_cast<FakeRegistry*>(r->context)->devices.size(); }
inline ggml_backend_dev_t fake_reg_get(ggml_backend_reg_t r, size_t i) {
  return &static_cast<FakeRegistry*>(r->context)->devices[i]->device;
}

// Registers a registry named `reg_name` with one device per entry. Lives for
// the process, as ggml's registry does.
inline FakeRegistry* register_fake(const std::string& reg_name,
                                   const std::vector<std::pair<std::string, enum ggml_backend_dev_type>>& devices) {
  auto* registry = new FakeRegistry{reg_name, {}, {}};
  registry->reg.api_version = GGML_BACKEND_API_VERSION;
  registry->reg.iface = {fake_reg_name, fake_reg_count, fake_reg_get, nullptr};
  registry->reg.context = registry;
  for (const auto& [name, type] : devices) {
    auto* d = new FakeDevice{name, type, {}};
    d->device.iface = {};
    d->device.iface.get_name = fake_dev_name;
    d->device.iface.get_description = fake_dev_description;
    d->device.iface.get_memory = fake_dev_memory;
    d->device.iface.get_type = fake_dev_type;
    d->device.iface.get_props = fake_dev_props;
    d->device.iface.init_backend = fake_dev_init;
    d->device.iface.get_buffer_type = fake_dev_buft;
    d->device.iface.supports_op = fake_dev_supports_op;
    d->device.iface.supports_buft = fake_dev_supports_buft;
    d->device.reg = &registry->reg;
    d->device.context = d;
    registry->devices.push_back(d);
  }
  ggml_backend_register(&registry->reg);
  // Reachable for the life of the process, as ggml's registry expects.
  static auto* const kept = new std::vector<FakeRegistry*>();
  kept->push_back(registry);
  return registry;
}

}  // namespace orlay_test
