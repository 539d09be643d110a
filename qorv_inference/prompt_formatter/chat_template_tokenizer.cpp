/*
 * Finds a model's tokenizer files on disk, reads its chat templates and special tokens, and
 * renders message lists with them. from_pretrained calls load for the file work, then parses every
 * template and converts the special tokens into one Compiled record. apply_chat_template lets pick
 * choose a template from that record and renders it with the call's data. load by itself fills no
 * Compiled record, so rendering needs an object made by from_pretrained. Models are looked up in a
 * local folder or the hub cache and are not downloaded.
 */
#include "qorv_inference/prompt_formatter/chat_template_tokenizer.hpp"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_support/jinja/jinja.hpp"

namespace qorv_inference::prompt_formatter {

namespace fs = std::filesystem;
using qorv_core::Json;

namespace {

// Of the single tokens in a tokenizer file, only these names are carried over to the templates;
// other config fields stay out of their variables.
constexpr const char* SPECIAL_TOKEN_KEYS[] = {"bos_token", "eos_token", "unk_token", "sep_token",
                                              "pad_token", "cls_token", "mask_token"};

// A path that is missing or is not a regular file gives nullopt, which callers treat as "not
// there", while a file that exists but cannot be opened throws. An empty file gives an empty text,
// so it still counts as present. Binary mode keeps line endings as they are in the file.
std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw qorv_core::OSError("Permission denied: " + qorv_core::py_repr(path.string()));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The parse failure stays nested as the cause, while the new message adds which file was being
// read.
Json read_json(const fs::path& path, const std::string& text) {
  try {
    return qorv_core::json_loads(text);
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

// Works as an overlay: a key that is absent, or whose value has no usable text, leaves the earlier
// entry in `into` alone. A record such as {"content": "<s>"} is stored as plain "<s>". The
// additional tokens differ, since a new list replaces the earlier one as a whole instead of being
// merged.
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

// The first variable that is set and not empty decides, from the most specific to the most
// general. HF_HOME=/data gives /data/hub. Without HOME the last fallback is a path relative to the
// working directory.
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
  // Exactly one slash with text on both sides is accepted, so "org/model" passes and a bare
  // "model" does not. A second slash or ".." is refused because the name becomes part of a folder
  // path below.
  auto slash = repo_id.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == repo_id.size() ||
      repo_id.find('/', slash + 1) != std::string::npos ||
      repo_id.find("..") != std::string::npos) {
    return std::nullopt;
  }
  // "org/model" is looked up as "models--org--model", the folder naming of the hub cache.
  fs::path repo =
      hub_cache() / ("models--" + repo_id.substr(0, slash) + "--" + repo_id.substr(slash + 1));
  auto ref = read_file(repo / "refs" / "main");
  if (!ref) return std::nullopt;
  // The ref file may end in a newline, which would otherwise become part of the folder name and
  // make the lookup fail.
  while (!ref->empty() && (ref->back() == '\n' || ref->back() == '\r' || ref->back() == ' '))
    ref->pop_back();
  // The ref must be one plain folder name, since it is joined to the snapshots path. A file
  // holding "abc\n" leads to snapshots/abc.
  if (ref->empty() || ref->find('/') != std::string::npos || ref->find("..") != std::string::npos) {
    return std::nullopt;
  }
  fs::path snapshot = repo / "snapshots" / *ref;
  std::error_code ec;
  if (!fs::is_directory(snapshot, ec)) return std::nullopt;
  return snapshot;
}

}  // namespace

ChatTemplateTokenizer ChatTemplateTokenizer::load(const std::string& name_or_path) {
  std::error_code ec;
  std::optional<fs::path> folder;
  // A local folder wins over a cached model, so a relative folder org/model hides the hub model of
  // that name.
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
  // One of the two files is enough. A folder with only chat_template.jinja loads with an empty
  // config, and its special tokens can then come only from special_tokens_map.json.
  if (!config_text && !jinja_text) throw qorv_core::OSError(not_found);

  ChatTemplateTokenizer tok;
  tok.folder_ = *folder;
  Json config =
      config_text ? read_json(*folder / "tokenizer_config.json", *config_text) : Json::object();
  // Valid JSON can still be a list or a text, and the key lookups below need a mapping.
  if (!config.is_object()) {
    throw qorv_core::ValueError("Malformed tokenizer file " +
                                qorv_core::py_repr((*folder / "tokenizer_config.json").string()) +
                                ": not a mapping");
  }
  take_special_tokens(config, tok.special_tokens_);
  // Read after the config, so for a token named in both files the map's text is the one kept.
  if (auto map_text = read_file(*folder / "special_tokens_map.json")) {
    take_special_tokens(read_json(*folder / "special_tokens_map.json", *map_text),
                        tok.special_tokens_);
  }
  // A template file beside the config wins over the config's own template.
  if (jinja_text) {
    tok.chat_template_ = *jinja_text;
  } else if (config.contains("chat_template")) {
    const Json& t = config["chat_template"];
    // The stored kind carries meaning later: a string is one unnamed template, an object holds
    // templates by name. from_pretrained and pick both branch on it.
    if (t.is_string()) {
      tok.chat_template_ = t;
    } else if (t.is_array()) {
      tok.chat_template_ = Json::object();
      for (const auto& item : t) {
        if (!item.is_object() || !item.contains("name") || !item.contains("template") ||
            !item["name"].is_string() || !item["template"].is_string()) {
          throw qorv_core::ValueError("Malformed chat_template entry: " + qorv_core::py_repr(item));
        }
        // If two entries share a name, the later one replaces the earlier.
        tok.chat_template_[item["name"].get<std::string>()] = item["template"];
      }
    } else if (!t.is_null()) {
      throw qorv_core::ValueError("Malformed chat_template: " + qorv_core::py_repr(t));
    }
  }
  return tok;
}

// One parsed template, or why it does not parse.
struct CompiledTemplate {
  // compile sets exactly one of the two fields; pick looks at error before it uses tmpl.
  std::optional<qorv_support::jinja::Template> tmpl;
  std::exception_ptr error;
};

// The results of parsing, made once so that a render does not parse again. Which part is filled
// follows the kind of chat_template_: a string fills single, an object fills named, and without a
// template both stay empty.
struct ChatTemplateTokenizer::Compiled {
  qorv_support::jinja::Environment env;
  CompiledTemplate single;                        // a model with one template
  std::map<std::string, CompiledTemplate> named;  // a model with several
  qorv_support::jinja::Value special_tokens;
};

namespace {

// A parse error is stored instead of thrown, so one broken template does not stop the model from
// loading or its other templates from being used. pick throws the stored error each time that
// template is chosen.
CompiledTemplate compile(const qorv_support::jinja::Environment& env, const std::string& source) {
  CompiledTemplate out;
  try {
    out.tmpl.emplace(env.from_string(source));
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

}  // namespace

ChatTemplateTokenizer ChatTemplateTokenizer::from_pretrained(const std::string& name_or_path,
                                                             const qorv_support::jinja::Limits& limits) {
  ChatTemplateTokenizer tok = load(name_or_path);
  // The environment is placed in the record first, and the templates are then parsed with that
  // stored environment, which carries the caller's limits.
  auto compiled = std::make_shared<Compiled>(
      Compiled{qorv_support::jinja::make_chat_template_environment(limits), {}, {}, {}});
  if (tok.chat_template_.is_string()) {
    compiled->single = compile(compiled->env, tok.chat_template_.get<std::string>());
  } else if (tok.chat_template_.is_object()) {
    for (const auto& [name, source] : tok.chat_template_.items())
      compiled->named.emplace(name, compile(compiled->env, source.get<std::string>()));
  }
  compiled->special_tokens = qorv_support::jinja::Value::from_json(tok.special_tokens_);
  tok.compiled_ = std::move(compiled);
  return tok;
}

// Chooses among the parsed templates without parsing anything. The returned reference points into
// the compiled record, so it must not outlive that record.
const qorv_support::jinja::Template& ChatTemplateTokenizer::pick(
    const ChatTemplateOptions& options) const {
  const CompiledTemplate* chosen = nullptr;
  if (chat_template_.is_string()) {
    // A name is refused even though only one template exists; ignoring it would render with a
    // template the caller did not ask for.
    if (!options.template_name.empty()) {
      throw qorv_core::ValueError("This model has one chat template, not one named " +
                                  qorv_core::py_repr(options.template_name));
    }
    chosen = &compiled_->single;
  } else if (chat_template_.is_object()) {
    const auto& named = compiled_->named;
    std::string name = options.template_name;
    // Without an explicit name, tools prefer "tool_use" and everything else falls to "default".
    // The test is for null, so an empty tools list still selects "tool_use". Tools without a
    // "tool_use" template also use "default". If neither fits, name stays empty and the lookup
    // below normally finds nothing.
    if (name.empty()) {
      if (!options.tools.is_null() && named.count("tool_use"))
        name = "tool_use";
      else if (named.count("default"))
        name = "default";
    }
    auto it = named.find(name);
    if (it == named.end()) {
      // The list of names is built only on failure and serves both errors: an unknown name, and no
      // name with no default to fall back on.
      std::string listed = "[";
      bool first = true;
      for (const auto& [n, _] : chat_template_.items()) {
        listed += (first ? "" : ", ") + qorv_core::py_repr(n);
        first = false;
      }
      listed += "]";
      if (!options.template_name.empty()) {
        throw qorv_core::ValueError("This model has no chat template named " +
                                    qorv_core::py_repr(options.template_name) +
                                    ". Available template names are " + listed);
      }
      throw qorv_core::ValueError(
          "This model has multiple chat templates with no default specified! Please either pass a "
          "chat template or the name of the template you wish to use to the `chat_template` "
          "argument. Available template names are " +
          listed);
    }
    chosen = &it->second;
  } else {
    throw qorv_core::ValueError(
        "Cannot use chat template functions because tokenizer.chat_template is not set and no "
        "template argument was passed! For information about writing templates and setting the "
        "tokenizer.chat_template attribute, please see the documentation at "
        "https://huggingface.co/docs/transformers/main/en/chat_templating");
  }
  // The failure kept by compile surfaces here, on the first use of the broken template.
  if (chosen->error) std::rethrow_exception(chosen->error);
  return *chosen->tmpl;
}

std::string ChatTemplateTokenizer::apply_chat_template(const Json& messages,
                                                       const ChatTemplateOptions& options) const {
  using qorv_support::jinja::Value;
  // Picking comes first, so a missing or broken template is reported before any problem with the
  // variables.
  const qorv_support::jinja::Template& tmpl = pick(options);
  if (!options.variables.is_null() && !options.variables.is_object()) {
    throw qorv_core::ValueError("Chat template variables must be a mapping, not " +
                                qorv_core::py_repr(options.variables));
  }
  // The special tokens are converted once, at the load; only the call's own data is new.
  Value variables = Value::make_dict();
  auto& dict = variables.as_dict();
  // Makes room for the four fixed entries, the special tokens and the call's variables at once.
  // Two tokens and one variable reserve 4 + 2 + 1 = 7 entries.
  dict.mutable_entries().reserve(4 + compiled_->special_tokens.as_dict().size() +
                                 (options.variables.is_object() ? options.variables.size() : 0));
  dict.set(Value("messages"), Value::from_json(messages));
  dict.set(Value("tools"), Value::from_json(options.tools));
  dict.set(Value("documents"), Value::from_json(options.documents));
  dict.set(Value("add_generation_prompt"), Value(options.add_generation_prompt));
  // These keys come from take_special_tokens alone, so they cannot clash with the four entries set
  // above.
  for (const auto& [key, value] : compiled_->special_tokens.as_dict().entries()) {
    dict.set(key, value);
  }
  if (options.variables.is_object()) {
    for (const auto& [key, value] : options.variables.items()) {
      // These four names are already filled from the arguments, so a variable of the same name is
      // an error and not a silent override. The special token names are not reserved: a
      // "bos_token" variable is accepted and set after the loaded one.
      if (key == "messages" || key == "tools" || key == "documents" ||
          key == "add_generation_prompt") {
        throw qorv_core::ValueError("Chat template variable " + qorv_core::py_repr(key) +
                                    " has its own argument");
      }
      dict.set(Value(key), Value::from_json(value));
    }
  }
  return tmpl.render_value(variables);
}

}  // namespace qorv_inference::prompt_formatter
