#include "qorv_inference/utils/langchain.hpp"

#include <gtest/gtest.h>

namespace qorv_inference::utils {
namespace {

using qorv_core::Json;
using qorv_core::Kwargs;

class FakeChatModel : public LangChainModel {
 public:
  FakeChatModel(Json fields, std::string module)
      : fields_(std::move(fields)), module_(std::move(module)) {}
  Json model_dump() const override { return fields_; }
  std::string module_path() const override { return module_; }
  std::string class_name() const override { return "ChatFake"; }

 private:
  Json fields_;
  std::string module_;
};

class LangChainModels : public ::testing::Test {
 protected:
  void SetUp() override {
    register_langchain_model("langchain_fake.chat.ChatFake", [this](const Kwargs& kw) {
      received = kw.to_json();
      return std::make_shared<FakeChatModel>(received, "langchain_fake.chat.models");
    });
  }
  void TearDown() override { unregister_langchain_model("langchain_fake.chat.ChatFake"); }
  Json received;
};

TEST_F(LangChainModels, LoadsRegisteredClassWithModelFirst) {
  auto model =
      load_langchain_model("langchain_fake.chat.ChatFake", "fake-1", Kwargs{{"temperature", 0.5}});
  EXPECT_EQ(received.dump(), R"({"model":"fake-1","temperature":0.5})");
  EXPECT_EQ(parse_model_data(*model),
            (Json{{"name", "fake-1"}, {"path", "langchain_fake.ChatFake"}}));
}

TEST_F(LangChainModels, Errors) {
  try {
    load_langchain_model("ChatOpenAI", "m", {});
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid format: 'ChatOpenAI'. Expected '<package>.<class>'.");
  }
  // A package nothing is registered under fails the package check; a class the registered
  // module lacks (or an empty name) fails the lookup.
  EXPECT_THROW(load_langchain_model("langchain_openai.ChatOpenAI", "m", {}),
               qorv_core::ImportError);
  EXPECT_THROW(load_langchain_model(".ChatFake", "m", {}), qorv_core::ImportError);
  EXPECT_THROW(load_langchain_model("langchain_fake.chat.", "m", {}), qorv_core::ImportError);
  EXPECT_THROW(load_langchain_model("langchain_fake.chat.Other", "m", {}), qorv_core::ImportError);
  EXPECT_THROW(load_langchain_model("langchain_fake.chat.ChatFake", "m", Kwargs{{"model", "x"}}),
               qorv_core::TypeError);
}

TEST(ParseModelData, NameKeysAndPath) {
  struct Case {
    Json dump;
    Json name;  // null: the not-found error
  };
  const std::vector<Case> cases = {
      {{{"model_name", "gpt"}, {"model", ""}}, "gpt"},
      {{{"model", nullptr}, {"model_id", "id-1"}}, "id-1"},
      {{{"model", "a"}, {"model_name", "b"}}, "a"},
      {{{"model", ""}, {"model_name", nullptr}, {"model_id", false}}, nullptr},
      {Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    FakeChatModel m(c.dump, "toplevel");
    if (c.name.is_null()) {
      try {
        parse_model_data(m);
        FAIL() << c.dump.dump();
      } catch (const qorv_core::ValueError& e) {
        EXPECT_STREQ(e.what(), "The model name is not found in the model data.");
      }
    } else {
      EXPECT_EQ(parse_model_data(m), (Json{{"name", c.name}, {"path", "toplevel.ChatFake"}}));
    }
  }
}

}  // namespace
}  // namespace qorv_inference::utils
