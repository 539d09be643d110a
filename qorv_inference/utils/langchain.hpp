// LangChain models by class path. The SDK cannot import a class from a module path, so the
// classes come from a closed registry that the program fills at start-up.
//
//   namespace utils = qorv_inference::utils;
//   utils::register_langchain_model("langchain_openai.ChatOpenAI", make_chat_openai);
//   auto model = utils::load_langchain_model("langchain_openai.ChatOpenAI", "gpt-4.1", {});
//   utils::parse_model_data(*model);  // {"name": "gpt-4.1", "path": "langchain_openai.ChatOpenAI"}
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"

namespace qorv_inference::utils {

// What the SDK needs of a LangChain chat model or embeddings instance.
class LangChainModel {
 public:
  virtual ~LangChainModel() = default;
  // The instance's fields.
  virtual qorv_core::Json model_dump() const = 0;
  // The module that defines the class ("langchain_openai.chat_models.base").
  virtual std::string module_path() const = 0;
  virtual std::string class_name() const = 0;
};

// Constructs a model from its keyword arguments ("model" first).
using LangChainModelFactory =
    std::function<std::shared_ptr<LangChainModel>(const qorv_core::Kwargs&)>;

// Field names under which LangChain classes keep their model name, probed in this order.
extern const std::vector<std::string> MODEL_NAME_KEYS;

// Adds (or replaces) the class at `class_path` ("<package>.<Class>").
void register_langchain_model(std::string class_path, LangChainModelFactory factory);
void unregister_langchain_model(std::string_view class_path);

// The model of class `model_class_path` built with model=`model_name` and `model_kwargs`.
// ValueError for a path without "."; ImportError for a package or class not registered;
// TypeError when `model_kwargs` holds "model" too.
std::shared_ptr<LangChainModel> load_langchain_model(std::string_view model_class_path,
                                                     std::string_view model_name,
                                                     const qorv_core::Kwargs& model_kwargs);

// {"name": the model name from the field dump, "path": "<top package>.<Class>"}.
qorv_core::Json parse_model_data(const LangChainModel& model);

}  // namespace qorv_inference::utils
