// 09_decisions: typed questions about a state, answered by a decision model in one call.
// A question is a yes/no probability (noul), a choice among labelled options, or a score on
// an ordered rubric; each answer comes back under the question's name, with the model's
// probabilities, or as a refusal.
//
//   OPENAI_API_KEY=sk-... ./examples_09_decisions --model openai/MODEL "Checkout fails for all users"
//   PERPLEXITY_API_KEY=... ./examples_09_decisions --model perplexity/MODEL "Typo on the about page"
//
// --base-url points the provider's client at another endpoint (a gateway, a test server).
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "examples/example_support.hpp"
#include "qorv_inference/dm_invoker/build_dm_invoker.hpp"

namespace {

using qorv_core::Json;
using qorv_core::Task;
namespace dm = qorv_inference::dm_invoker;
namespace qs = qorv_inference::schema;

struct Args {
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::string ticket;
};

int usage() {
  std::cerr << "usage: 09_decisions --model ID [--base-url URL] TICKET...\n"
               "  ID: a decision model, openai/NAME, openrouter/NAME, perplexity/NAME or\n"
               "      typesafe/NAME; the key comes from the provider's variable.\n";
  return 2;
}

qs::OrderedMap<qs::DMQuestion> questions() {
  qs::DMCriteriaMap urgent = {{"true", qs::DMContent("users are blocked")},
                              {"false", qs::DMContent("cosmetic or a single user")}};
  qs::DMCriteriaMap teams = {{"payments", std::nullopt}, {"web", std::nullopt}};
  qs::DMCriteriaList severity = {qs::DMContent("low"), qs::DMContent("medium"),
                                 qs::DMContent("high")};
  return {{"urgent", qs::DMQuestion::noul(qs::DMContent("Is it urgent?"), urgent)},
          {"team", qs::DMQuestion::choice(qs::DMContent("Which team owns it?"), teams)},
          {"severity", qs::DMQuestion::score(qs::DMContent("How severe is it?"), severity)}};
}

void print(const std::string& name, const qs::DMAnswer& answer) {
  std::cout << name << ": ";
  if (const auto* noul = std::get_if<qs::NoulAnswer>(&answer)) {
    std::cout << "probability " << noul->noul << "\n";
  } else if (const auto* choice = std::get_if<qs::ChoiceAnswer>(&answer)) {
    std::cout << choice->choice << "\n";
  } else if (const auto* score = std::get_if<qs::ScoreAnswer>(&answer)) {
    std::cout << "score " << score->score << "\n";
  } else {
    std::cout << "refused\n";
  }
}

Task<int> decide(Args args) {
  qorv_core::Kwargs config;
  if (args.base_url) config.set("model_kwargs", Json{{"base_url", *args.base_url}});
  std::shared_ptr<dm::BaseDMInvoker> invoker = dm::build_dm_invoker(*args.model, {}, config);
  Json state{{"ticket", args.ticket}};
  qs::DMOutput output = co_await invoker->invoke(qs::dm_content_from_json(state), questions());
  for (const auto& [name, answer] : output.answers) print(name, answer);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--model" && i + 1 < argc) {
      args.model = argv[++i];
    } else if (a == "--base-url" && i + 1 < argc) {
      args.base_url = argv[++i];
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      args.ticket += (args.ticket.empty() ? "" : " ") + a;
    }
  }
  if (!args.model || args.ticket.empty()) return usage();
  const auto url = args.base_url;
  return example::run(decide(std::move(args)), url);
}
