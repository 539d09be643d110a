#include "qorv_core/kwargs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qorv_core/component.hpp"

namespace demo {
QORV_STRING_ENUM(Mode, FAST, "fast", SLOW, "slow");
struct Client {
  std::string base_url;
};
struct Options {
  std::string model_name;
  std::optional<double> temperature;
  int max_tokens = 16;
  bool stream = false;
  std::vector<std::string> stop;
  Mode mode = Mode::FAST;
  qorv_core::Secret api_key;
  std::shared_ptr<Client> client;
  qorv_core::Json extra = qorv_core::Json::object();
};
}  // namespace demo

namespace qorv_core {
namespace {

using demo::Options;

const std::vector<Param<Options>>& params() {
  static const std::vector<Param<Options>> table = {
      param("model_name", &Options::model_name, REQUIRED),
      param("temperature", &Options::temperature),
      param("max_tokens", &Options::max_tokens),
      param("stream", &Options::stream),
      param("stop", &Options::stop),
      param("mode", &Options::mode),
      param("api_key", &Options::api_key),
      param("client", &Options::client),
      param("extra", &Options::extra),
  };
  return table;
}

std::string type_error(const Kwargs& kwargs) {
  try {
    bind_kwargs<Options>("Invoker", kwargs, params());
  } catch (const TypeError& e) {
    return e.message();
  }
  return "";
}

TEST(Kwargs, OrderedAndReplacingInPlace) {
  Kwargs k{{"b", 1}, {"a", "x"}, {"b", 2}};
  k.set("c", nullptr);
  std::vector<std::string> names;
  for (const auto& [name, value] : k) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(k.at("b").json(), 2);
  EXPECT_TRUE(k.at("c").is_none());
  EXPECT_THROW(k.at("zz"), KeyError);
  EXPECT_TRUE(k.erase("a"));
  EXPECT_EQ(k.to_json().dump(), R"({"b":2,"c":null})");
  EXPECT_EQ(Kwargs::from_json(Json::parse(R"({"y":1,"x":2})")).begin()->first, "y");
  EXPECT_THROW(Kwargs::from_json(Json::array()), TypeError);
}

TEST(Kwargs, TypedObjectsKeepTheirIdentity) {
  auto client = std::make_shared<demo::Client>(demo::Client{"https://x"});
  Value v(client);
  EXPECT_FALSE(v.is_json());
  EXPECT_EQ(v.type_name(), "Client");
  EXPECT_EQ(v.object<demo::Client>(), client);
  EXPECT_EQ(v.object<int>(), nullptr);
  EXPECT_THROW(v.json(), TypeError);
  // A secret is held whole, never as its masked JSON text.
  Value s(Secret("sk-1"));
  EXPECT_EQ(s.object<const Secret>()->reveal(), "sk-1");
  Kwargs k{{"client", v}};
  EXPECT_THROW(k.to_json(), TypeError);
}

TEST(BindKwargs, FillsOptionsFromDataAndObjects) {
  auto client = std::make_shared<demo::Client>();
  const Options o = bind_kwargs<Options>("Invoker",
                                         Kwargs{{"model_name", "m"},
                                                {"temperature", 1},
                                                {"stop", Json::array({"a"})},
                                                {"mode", "slow"},
                                                {"api_key", Secret("sk")},
                                                {"client", client},
                                                {"extra", Json{{"k", 1}}}},
                                         params());
  EXPECT_EQ(o.model_name, "m");
  EXPECT_EQ(o.temperature, 1.0);  // an int is accepted where a float is
  EXPECT_EQ(o.max_tokens, 16);    // default kept
  EXPECT_EQ(o.stop, std::vector<std::string>{"a"});
  EXPECT_EQ(o.mode, demo::Mode::SLOW);
  EXPECT_EQ(o.api_key.reveal(), "sk");
  EXPECT_EQ(o.client, client);
  EXPECT_EQ(o.extra, (Json{{"k", 1}}));
  EXPECT_EQ(bind_kwargs<Options>("I", Kwargs{{"model_name", "m"}, {"api_key", "plain"}}, params())
                .api_key.reveal(),
            "plain");
  EXPECT_FALSE(
      bind_kwargs<Options>("I", Kwargs{{"model_name", "m"}, {"temperature", nullptr}}, params())
          .temperature);
}

TEST(BindKwargs, WrongArgumentsRaisePythonsTypeErrors) {
  struct Case {
    Kwargs kwargs;
    std::string message;
  };
  const Case cases[] = {
      {{{"model_name", "m"}, {"x", 1}}, "Invoker() got an unexpected keyword argument 'x'"},
      // Unknown names are reported before missing ones, as Python does.
      {{{"x", 1}}, "Invoker() got an unexpected keyword argument 'x'"},
      {{}, "Invoker() missing required argument: 'model_name'"},
      {{{"model_name", 3}}, "Invoker() argument 'model_name' must be str, not int"},
      {{{"model_name", nullptr}}, "Invoker() argument 'model_name' must be str, not NoneType"},
      {{{"model_name", "m"}, {"temperature", "hot"}},
       "Invoker() argument 'temperature' must be float, int or None, not str"},
      {{{"model_name", "m"}, {"max_tokens", 1.5}},
       "Invoker() argument 'max_tokens' must be int, not float"},
      {{{"model_name", "m"}, {"stream", 1}}, "Invoker() argument 'stream' must be bool, not int"},
      {{{"model_name", "m"}, {"client", "https://x"}},
       "Invoker() argument 'client' must be Client, not str"},
      {{{"model_name", "m"}, {"client", std::make_shared<int>(1)}},
       "Invoker() argument 'client' must be Client, not int"},
      {{{"model_name", "m"}, {"api_key", 5}},
       "Invoker() argument 'api_key' must be str or SecretStr, not int"},
  };
  for (const auto& c : cases) EXPECT_EQ(type_error(c.kwargs), c.message);

  const std::vector<Param<Options>> two = {param("a", &Options::model_name, REQUIRED),
                                           param("b", &Options::model_name, REQUIRED),
                                           param("c", &Options::model_name, REQUIRED)};
  try {
    bind_kwargs<Options>("f", Kwargs{}, two);
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_EQ(e.message(), "f() missing required arguments: 'a', 'b' and 'c'");
  }
  // Element and member conversions name the argument; enum errors stay ValueErrors.
  EXPECT_NE(type_error({{"model_name", "m"}, {"stop", Json::array({1})}})
                .find("Invoker() argument 'stop' has a wrong value"),
            std::string::npos);
  EXPECT_THROW(bind_kwargs<Options>("I", Kwargs{{"model_name", "m"}, {"mode", "x"}}, params()),
               ValueError);
}

class Greeter : public Component {
 public:
  struct Options {
    std::string name;
    int times = 1;
  };
  Greeter() : Component("Greeter") {
    main("invoke", &Greeter::invoke,
         {param("name", &Options::name, REQUIRED), param("times", &Options::times)});
  }
  Task<std::string> invoke(Options o) {
    _logger.warning("greeting " + o.name);
    std::string out;
    for (int i = 0; i < o.times; ++i) out += "hi " + o.name + ";";
    co_return out;
  }
};

class Loud : public Greeter {
 public:
  Loud() {
    main("shout", [this](Kwargs k) -> Task<Value> { return shout(std::move(k)); });
  }
  Task<Value> shout(Kwargs k) { co_return Value("HI " + k.at("name").json().get<std::string>()); }
};

class Empty : public Component {
 public:
  Empty() = default;
};

template <typename T>
T run_sync(Task<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(std::chrono::seconds(5));
  return f.get();
}

TEST(Component, RunReachesTheMainOperation) {
  LogCapture capture;
  Greeter g;
  EXPECT_EQ(g.main_name(), "invoke");
  EXPECT_EQ(run_sync(g.run(Kwargs{{"name", "Ada"}, {"times", 2}})).json(), "hi Ada;hi Ada;");
  EXPECT_EQ(capture.texts("Greeter", LogLevel::WARNING), std::vector<std::string>{"greeting Ada"});
  try {
    run_sync(g.run(Kwargs{{"nom", "Ada"}}));
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_EQ(e.message(), "invoke() got an unexpected keyword argument 'nom'");
  }
}

TEST(Component, TheMostDerivedMarkWins) {
  Loud l;
  EXPECT_EQ(l.main_name(), "shout");
  EXPECT_EQ(run_sync(l.run(Kwargs{{"name", "Bo"}})).json(), "HI Bo");
  Empty e;
  EXPECT_THROW(run_sync(e.run({})), NotImplementedError);
}

}  // namespace
}  // namespace qorv_core
