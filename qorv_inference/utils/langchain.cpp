/*
 * Keeps a process-wide map from class path to factory and builds models from it. Loading splits
 * the path at its last dot, looks it up under the registry's mutex and calls the factory with
 * "model" set first; the built-in chat completions class is present from the first use.
 * parse_model_data goes the other way and reads a name and a short path from an instance.
 */
#include "qorv_inference/utils/langchain.hpp"

#include <map>
#include <mutex>

#include "qorv_core/json_access.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/utils/langchain_chat_completions.hpp"

namespace qorv_inference::utils {

const std::vector<std::string> MODEL_NAME_KEYS = {"model", "model_name", "model_id"};
namespace {

struct Registry {
  // The SDK's own class is there from the start; the program adds its own.
  Registry() {
    classes[std::string(CHAT_COMPLETIONS_CLASS_PATH)] = [](const qorv_core::Kwargs& kwargs) {
      return std::shared_ptr<LangChainModel>(make_chat_completions_model(kwargs));
    };
  }
  std::mutex mutex;
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, LangChainModelFactory, std::less<>> classes;
};

Registry& registry() {
  // Built at the first call, so registration during static initialization of another unit finds it
  // ready.
  static Registry r;
  return r;
}

}  // namespace

void register_langchain_model(std::string class_path, LangChainModelFactory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.classes[std::move(class_path)] = std::move(factory);
}

void unregister_langchain_model(std::string_view class_path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.classes.find(class_path); it != r.classes.end()) r.classes.erase(it);
}

std::shared_ptr<LangChainModel> load_langchain_model(std::string_view model_class_path,
                                                     std::string_view model_name,
                                                     const qorv_core::Kwargs& model_kwargs) {
  const auto dot = model_class_path.rfind('.');
  if (dot == std::string_view::npos) {
    throw qorv_core::ValueError("Invalid format: " + qorv_core::py_repr(model_class_path) +
                                ". Expected '<package>.<class>'.");
  }
  const std::string module_path(model_class_path.substr(0, dot));
  const std::string class_name(model_class_path.substr(dot + 1));
  LangChainModelFactory factory;
  bool module_known = false;
  {
    // The factory is copied out and the lock released before it runs, so a factory may itself use
    // the registry, and unregistering the class meanwhile does not affect this load.
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [path, f] : r.classes) {
      const auto d = path.rfind('.');
      // With only "a.b.C" registered under "a", "a.b.D" has a known module and fails later on the
      // class name; "a.x.D" has not and goes to the package check.
      if (path.compare(0, d, module_path) == 0 && d == module_path.size()) module_known = true;
      if (path == model_class_path) factory = f;
    }
  }
  // A module no registered class lives in is a package that cannot be loaded.
  if (!module_known) qorv_core::check_optional_packages(module_path);
  if (!factory) {
    throw qorv_core::ImportError("cannot import name " + qorv_core::py_repr(class_name) + " from " +
                                 qorv_core::py_repr(module_path));
  }
  if (model_kwargs.contains("model")) {
    throw qorv_core::TypeError(class_name + "() got multiple values for keyword argument 'model'");
  }
  qorv_core::Kwargs kwargs;
  kwargs.set("model", qorv_core::Json(std::string(model_name)));
  for (const auto& [name, value] : model_kwargs) kwargs.set(name, value);
  return factory(kwargs);
}

qorv_core::Json parse_model_data(const LangChainModel& model) {
  const qorv_core::Json dump = model.model_dump();
  qorv_core::Json name;
  for (const auto& key : MODEL_NAME_KEYS) {
    if (!dump.is_object()) break;
    const auto it = dump.find(key);
    // Null and empty names are passed over: {"model": "", "model_name": "m"} gives "m".
    if (it != dump.end() && qorv_core::json_truthy(*it)) {
      name = *it;
      break;
    }
  }
  if (name.is_null()) throw qorv_core::ValueError("The model name is not found in the model data.");
  const std::string module = model.module_path();
  // A module without a dot is its own top package, since find then gives npos and substr takes the
  // whole text.
  const std::string top = module.substr(0, module.find('.'));
  return qorv_core::Json{{"name", name}, {"path", top + "." + model.class_name()}};
}

}  // namespace qorv_inference::utils
