#include "qorv_inference/prompt_formatter/chat_template_tokenizer.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "support/jinja/jinja.hpp"

namespace qorv_inference::prompt_formatter {

namespace fs = std::filesystem;
using qorv_core::Json;

namespace {

constexpr const char* SPECIAL_TOKEN_KEYS[] = {"bos_token", "eos_token", "unk_token", "sep_token",
                                              "pad_token", "cls_token", "mask_token"};

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw qorv_core::OSError("Permission denied: " + qorv_core::py_repr(path.string()));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Json read_json(const fs::path& path, const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    std::throw_with_nested(qorv_core::ValueError(
        "Malformed tokenizer file " + qorv_core::py_repr(path.string()) + ": " + e.what()));
  }
}

// A special token is a text or an added-token record with "content".
std::optional<std::string> token_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.contains("content") && value["content"].is_string()) {
    return value["content"].get<std::string>();
  }
  return std::nullopt;
}

void take_special_tokens(const Json& source, Json& into) {
  if (!source.is_object()) return;
  for (const char* key : SPECIAL_TOKEN_KEYS) {
    if (!source.contains(key)) continue;
    if (auto t = token_text(source[key])) into[key] = *t;
  }
  if (source.contains("additional_special_tokens") &&
      source["additional_special_tokens"].is_array()) {
    Json list = Json::array();
    for (const auto& item : source["additional_special_tokens"])
      if (auto t = token_text(item)) list.push_back(*t);
    into["additional_special_tokens"] = list;
  }
}

fs::path hub_cache() {
  if (const char* v = std::getenv("HF_HUB_CACHE"); v && *v) return v;
  if (const char* v = std::getenv("HUGGINGFACE_HUB_CACHE"); v && *v) return v;
  if (const char* v = std::getenv("HF_HOME"); v && *v) return fs::path(v) / "hub";
  if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v)
    return fs::path(v) / "huggingface" / "hub";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".cache" / "huggingface" / "hub";
}

// The snapshot folder of a hub model in the cache: the one refs/main names.
std::optional<fs::path> cached_snapshot(const std::string& repo_id) {
  auto slash = repo_id.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == repo_id.size() ||
      repo_id.find('/', slash + 1) != std::string::npos ||
      repo_id.find("..") != std::string::npos) {
    return std::nullopt;
  }
  fs::path repo =
      hub_cache() / ("models--" + repo_id.substr(0, slash) + "--" + repo_id.substr(slash + 1));
  auto ref = read_file(repo / "refs" / "main");
  if (!ref) return std::nullopt;
  while (!ref->empty() && (ref->back() == '\n' || ref->back() == '\r' || ref->back() == ' '))
    ref->pop_back();
  if (ref->empty() || ref->find('/') != std::string::npos || ref->find("..") != std::string::npos) {
    return std::nullopt;
  }
  fs::path snapshot = repo / "snapshots" / *ref;
  std::error_code ec;
  if (!fs::is_directory(snapshot, ec)) return std::nullopt;
  return snapshot;
}

}  // namespace

ChatTemplateTokenizer ChatTemplateTokenizer::from_pretrained(const std::string& name_or_path) {
  std::error_code ec;
  std::optional<fs::path> folder;
  if (fs::is_directory(name_or_path, ec))
    folder = fs::path(name_or_path);
  else
    folder = cached_snapshot(name_or_path);
  const std::string not_found =
      "Can't load tokenizer for " + qorv_core::py_repr(name_or_path) +
      ". Make sure that it is the name of a model in the local hub cache or the path of a "
      "folder holding a tokenizer_config.json file.";
  if (!folder) throw qorv_core::OSError(not_found);
  auto config_text = read_file(*folder / "tokenizer_config.json");
  auto jinja_text = read_file(*folder / "chat_template.jinja");
  if (!config_text && !jinja_text) throw qorv_core::OSError(not_found);

  ChatTemplateTokenizer tok;
  tok.folder_ = *folder;
  Json config =
      config_text ? read_json(*folder / "tokenizer_config.json", *config_text) : Json::object();
  if (!config.is_object()) {
    throw qorv_core::ValueError("Malformed tokenizer file " +
                                qorv_core::py_repr((*folder / "tokenizer_config.json").string()) +
                                ": not a mapping");
  }
  take_special_tokens(config, tok.special_tokens_);
  if (auto map_text = read_file(*folder / "special_tokens_map.json")) {
    take_special_tokens(read_json(*folder / "special_tokens_map.json", *map_text),
                        tok.special_tokens_);
  }
  // A template file beside the config wins over the config's own template.
  if (jinja_text) {
    tok.chat_template_ = *jinja_text;
  } else if (config.contains("chat_template")) {
    const Json& t = config["chat_template"];
    if (t.is_string()) {
      tok.chat_template_ = t;
    } else if (t.is_array()) {
      tok.chat_template_ = Json::object();
      for (const auto& item : t) {
        if (!item.is_object() || !item.contains("name") || !item.contains("template") ||
            !item["name"].is_string() || !item["template"].is_string()) {
          throw qorv_core::ValueError("Malformed chat_template entry: " + qorv_core::py_repr(item));
        }
        tok.chat_template_[item["name"].get<std::string>()] = item["template"];
      }
    } else if (!t.is_null()) {
      throw qorv_core::ValueError("Malformed chat_template: " + qorv_core::py_repr(t));
    }
  }
  return tok;
}

std::string ChatTemplateTokenizer::apply_chat_template(const Json& messages) const {
  std::string source;
  if (chat_template_.is_string()) {
    source = chat_template_.get<std::string>();
  } else if (chat_template_.is_object()) {
    if (!chat_template_.contains("default")) {
      std::vector<std::string> names;
      for (const auto& [name, _] : chat_template_.items()) names.push_back(name);
      std::string listed = "[";
      for (std::size_t i = 0; i < names.size(); ++i)
        listed += (i ? ", " : "") + qorv_core::py_repr(names[i]);
      throw qorv_core::ValueError(
          "This model has multiple chat templates with no default specified! Please either pass a "
          "chat template or the name of the template you wish to use to the `chat_template` "
          "argument. Available template names are " +
          listed + "]");
    }
    source = chat_template_["default"].get<std::string>();
  } else {
    throw qorv_core::ValueError(
        "Cannot use chat template functions because tokenizer.chat_template is not set and no "
        "template argument was passed! For information about writing templates and setting the "
        "tokenizer.chat_template attribute, please see the documentation at "
        "https://huggingface.co/docs/transformers/main/en/chat_templating");
  }
  // A fresh environment per call: nothing is shared between formatters or threads.
  const support::jinja::Environment env = support::jinja::make_chat_template_environment();
  Json variables = Json::object();
  variables["messages"] = messages;
  variables["tools"] = nullptr;
  variables["documents"] = nullptr;
  variables["add_generation_prompt"] = false;
  for (const auto& [key, value] : special_tokens_.items()) variables[key] = value;
  return env.from_string(source).render(variables);
}

}  // namespace qorv_inference::prompt_formatter
