/*
 * Maps command names to small handlers that unpack arguments, call the command's body and turn its
 * result into a reply. Dispatcher::invoke finds the table entry, snapshots the managed state and
 * bundles both with the call into a closure, which runs in place or through the spawner according
 * to the entry. Inside it, run_guarded calls the handler, and the resulting Reply goes to the
 * call's resolver. Commands that use the managed state are rejected until manage() has been
 * called.
 */
#include "src/app/command_table.h"

#include <algorithm>

#include "src/core/command_bodies.h"
#include "src/core/log.h"
#include "src/core/runtime.h"

namespace zul {
namespace {

// What one call brings to its command.
struct Ctx {
  // The references point into the closure built by invoke(), so they hold only while the handler
  // runs; anything that outlives it must be copied. The state is owned here.
  const std::string& cmd;
  const std::optional<Json>& payload;
  const AppHandlePtr& app;
  std::optional<AppState> state;
};

template <class T>
using Got = wexo::expected<T, std::string>;  // the error is the rejection text

// For ping_server without its key the whole text is: invalid args `serverIp` for command
// `ping_server`: command ping_server missing required key serverIp.
std::string arg_error(const Ctx& c, const char* key, const std::string& desc) {
  return "invalid args `" + std::string(key) + "` for command `" + c.cmd + "`: " + desc;
}

// Tests the snapshot taken when the call was invoked, so a manage() that comes while a task is
// queued does not help that task.
Got<AppState> need_state(Ctx& c) {
  if (!c.state) {
    return wexo::fail("state not managed for field `state` on command `" + c.cmd +
                      "`. You must call `.manage()` before using this command");
  }
  return *c.state;
}

// The payload value under key: nullptr when missing (or the payload is not an object).
Got<const Json*> lookup(const Ctx& c, const char* key) {
  // A raw-bytes payload is an error for any key, whereas a JSON payload that is not an object
  // merely counts as lacking the key, which leaves the decision to the reader.
  if (!c.payload) {
    return wexo::fail(arg_error(c, key,
                                "command " + c.cmd + " expected a value for key " + key +
                                    " but the IPC call used a bytes payload"));
  }
  if (!c.payload->is_object()) return static_cast<const Json*>(nullptr);
  auto it = c.payload->find(key);
  // A key holding JSON null gives a pointer to that null, not nullptr, so readers can tell null
  // from missing. The pointer refers into the payload and must not outlive it.
  return it == c.payload->end() ? nullptr : &*it;
}

// Looks the key up and lets the reader judge the value, passing nullptr for a missing key. Both
// kinds of failure end as a finished rejection text.
template <class T, class Reader>
Got<T> arg(const Ctx& c, const char* key, Reader read) {
  auto v = lookup(c, key);
  if (!v) return wexo::fail(v.error());
  auto r = read(*v);
  // The exact text "missing required key" is a signal between reader and this function: it is
  // replaced by a sentence naming the command and key. A reader that words it differently has its
  // own text passed on unchanged.
  if (!r) {
    auto desc = r.error() == "missing required key"
                    ? "command " + c.cmd + " missing required key " + key
                    : r.error();
    return wexo::fail(arg_error(c, key, desc));
  }
  return std::move(*r);
}

// A record argument: missing and null are refused like any other wrong kind. The transports
// refuse a message with a repeated key before it gets here, so the value holds every key as sent.
template <class T, class Reader>
Got<T> record(const Ctx& c, const char* key, Reader read) {
  return arg<T>(c, key, [&](const Json* v) -> Arg<T> {
    // Record readers take a reference, so the missing case must be caught before the pointer is
    // dereferenced; JSON null still goes to the reader.
    if (!v) return wexo::fail(std::string("missing required key"));
    return read(*v, Repeated{});
  });
}

// The plain overloads for Json, text and bool win over the template below. Without those for text
// and bool, the template would be picked and fail to compile, since neither type has to_json().
Json to_reply(Json v) {
  return v;
}
Json to_reply(const std::string& v) {
  return Json(v);
}
Json to_reply(bool v) {
  return Json(v);
}
template <class T>
Json to_reply(const T& v) {
  return v.to_json();
}

// Joins a body's result to the reply form: the error's message becomes the rejection text, and a
// value goes through the matching to_reply overload.
template <class T>
Reply reply(Result<T> r) {
  if (!r) return Reply::reject(r.error().message());
  return Reply::resolve(to_reply(*r));
}

// Turns an argument failure or a body result into the reply.
#define ZUL_ARG(var, expr)                                 \
  auto var##_got = (expr);                                 \
  if (!var##_got) return Reply::reject(var##_got.error()); \
  auto var = std::move(*var##_got)

using Handler = Reply (*)(Ctx&);

// The handler is a plain function pointer, so the lambdas in the table cannot capture; whatever
// they need has to come through Ctx.
struct Command {
  const char* name;
  Runs runs;
  Handler handler;
};

// In the order of comparison: by name length, then as listed.
const Command kCommands[] = {
    {"stop_wexo", Runs::Task,
     [](Ctx& c) {
       // ZUL_ARG either declares the variable or returns a rejection from the lambda. It expands
       // to several statements, so it cannot be the body of an unbraced if.
       ZUL_ARG(s, need_state(c));
       return reply(stop_wexo(s));
     }},
    {"send_tap", Runs::Task,
     [](Ctx& c) {
       // Does not ask for the managed state, so this command can be answered before manage() has
       // been called.
       ZUL_ARG(r, record<TapRequest>(c, "request", read_tap_request));
       return reply(send_tap(std::move(r)));
     }},
    {"app_exit", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(app_exit(c.app, s));
     }},
    {"start_wexo", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       // Arguments are checked in the order written and the first failure is the one reported:
       // with neither state nor request, the rejection is about the state.
       ZUL_ARG(r, record<StartWexoRequest>(c, "request", read_start_wexo_request));
       return reply(start_wexo(s, std::move(r)));
     }},
    {"store_get", Runs::Inline,
     [](Ctx& c) {
       // Being inline, this body holds the delivering thread until it returns; a command that may
       // wait belongs among the tasks.
       ZUL_ARG(s, need_state(c));
       ZUL_ARG(key, arg<std::string>(c, "key", read_text));
       return reply(store_get(s, key));
     }},
    {"store_set", Runs::Inline,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       ZUL_ARG(key, arg<std::string>(c, "key", read_text));
       ZUL_ARG(value, arg<Json>(c, "value", read_any));
       return reply(store_set_command(s, key, std::move(value)));
     }},
    {"stop_proxy", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(stop_proxy(s));
     }},
    {"start_proxy", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(start_proxy(s));
     }},
    {"ping_server", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(ip, arg<std::string>(c, "serverIp", read_text));
       return reply(ping_server(std::move(ip)));
     }},
    {"kill_all_wexo", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(kill_all_wexo(s));
     }},
    {"get_wexo_info", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(get_wexo_info(s));
     }},
    {"close_window", Runs::Inline,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(close_window(c.app, s));
     }},
    // A task: the opener may run the browser in the foreground, which must not hold the window.
    {"open_external", Runs::Task,
     [](Ctx& c) {
       // Taken as Json rather than text, so open_external receives the value itself and not a
       // string made from it.
       ZUL_ARG(url, arg<Json>(c, "url", read_any));
       return reply(open_external(url));
     }},
    {"install_update", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(install_update(c.app, s));
     }},
    {"download_update", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(download_update(c.app, s));
     }},
    {"get_machine_code", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(get_machine_code(s));
     }},
    {"get_proxy_config", Runs::Inline,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(get_proxy_config(s));
     }},
    {"config_get_config", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       ZUL_ARG(id, arg<std::string>(c, "serverId", read_text));
       return reply(config_get_config(s, std::move(id)));
     }},
    {"connect_to_server", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       ZUL_ARG(r, record<ConnectServerRequest>(c, "request", read_connect_server_request));
       return reply(connect_to_server(s, std::move(r)));
     }},
    {"save_proxy_config", Runs::Inline,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       ZUL_ARG(cfg, record<ProxyConfig>(c, "config", read_proxy_config));
       return reply(save_proxy_config(s, std::move(cfg)));
     }},
    {"test_proxy_outlet", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       ZUL_ARG(id, arg<std::string>(c, "outletId", read_text));
       return reply(test_proxy_outlet(s, std::move(id)));
     }},
    {"show_notification", Runs::Inline,
     [](Ctx& c) {
       ZUL_ARG(title, arg<std::string>(c, "title", read_text));
       ZUL_ARG(body, arg<std::string>(c, "body", read_text));
       return reply(show_notification(c.app, std::move(title), std::move(body)));
     }},
    {"check_for_updates", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(check_for_updates(c.app, s));
     }},
    {"get_update_status", Runs::Inline,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(get_update_status(s));
     }},
    {"speed_test_servers", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       ZUL_ARG(r, record<SpeedTestRequest>(c, "request", read_speed_test_request));
       return reply(speed_test_servers(s, std::move(r)));
     }},
    {"send_private_message", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(r, record<PrivateMessageRequest>(c, "request", read_private_message_request));
       return reply(send_private_message(std::move(r)));
     }},
    {"get_app_runtime_state", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(get_app_runtime_state(s));
     }},
    {"set_manual_disconnect", Runs::Inline,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       // The macro tests whether reading succeeded, not the flag itself, so a value of false
       // passes through as an ordinary argument.
       ZUL_ARG(v, arg<bool>(c, "isManualDisconnect", read_flag));
       return reply(set_manual_disconnect(s, v));
     }},
    {"check_admin_privilege", Runs::Inline, [](Ctx&) { return reply(check_admin_privilege()); }},
    {"config_get_server_time", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(config_get_server_time(s));
     }},
    {"config_get_all_configs", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(config_get_all_configs(s));
     }},
    {"config_have_device_name", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       ZUL_ARG(name, arg<std::string>(c, "deviceName", read_text));
       return reply(config_have_device_name(s, std::move(name)));
     }},
    {"refresh_service_catalog", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(refresh_service_catalog(s));
     }},
    {"get_proxy_runtime_state", Runs::Inline,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(get_proxy_runtime_state(s));
     }},
    {"config_bind_machine_code", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       ZUL_ARG(name, arg<std::string>(c, "deviceName", read_text));
       return reply(config_bind_machine_code(s, std::move(name)));
     }},
    {"config_update_device_name", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       ZUL_ARG(name, arg<std::string>(c, "newName", read_text));
       return reply(config_update_device_name(s, std::move(name)));
     }},
    {"config_get_latest_version", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       // Two layers: an empty inner optional is a successful read and reaches the command, while
       // only a failed read rejects the call.
       ZUL_ARG(platform, arg<std::optional<std::string>>(c, "platform", read_optional_text));
       return reply(config_get_latest_version(s, std::move(platform)));
     }},
    {"set_connected_server_name", Runs::Inline,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       ZUL_ARG(name, arg<std::string>(c, "serverName", read_text));
       return reply(set_connected_server_name(s, std::move(name)));
     }},
    {"config_get_machine_code_detail", Runs::Task,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       return reply(config_get_machine_code_detail(s));
     }},
    {"set_has_tried_auto_connect_on_startup", Runs::Inline,
     [](Ctx& c) {
       ZUL_ARG(s, need_state(c));
       ZUL_ARG(v, arg<bool>(c, "hasTried", read_flag));
       return reply(set_has_tried_auto_connect_on_startup(s, v));
     }},
};

#undef ZUL_ARG

// A linear scan for an exact, case-sensitive match. The pointer refers to the constant table, so a
// queued task can keep it.
const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// No exception may leave a handler: the page's promise must be answered.
Reply run_guarded(const Command& cmd, Ctx& ctx) {
  try {
    return cmd.handler(ctx);
  } catch (const std::exception& e) {
    // The log line names the command, which the rejection text does not; the page gets the fixed
    // prefix followed by the exception's own text.
    log::target(log::kRoot)->error("命令 {} 执行失败：{}", cmd.name, e.what());
    return Reply::reject(std::string("命令执行失败：") + e.what());
  }
}

}  // namespace

// The state starts as nullopt, which is what makes need_state reject early calls. An empty spawner
// counts as none given.
Dispatcher::Dispatcher(AppHandlePtr app, Spawner spawner)
    : app_(std::move(app)),
      spawner_(std::move(spawner)),
      state_(make_shared_locked<std::optional<AppState>>()) {
  // Tasks go to the blocking pool: most of them wait (HTTP, child processes, the engine's start),
  // and a waiting task must not hold up the quick ones.
  if (!spawner_) {
    // The spawn result is dropped because the answer travels through the call's resolver.
    spawner_ = [](std::function<void()> f) { (void)Runtime::get().spawn_blocking(std::move(f)); };
  }
}

// Calls already dispatched keep the snapshot they took; only later ones see this state.
void Dispatcher::manage(AppState state) {
  state_->set(std::move(state));
}

bool Dispatcher::invoke(InvokeCall call) {
  const Command* cmd = find_command(call.name);
  // The resolver has not been called at this point, so the caller still owes the page an answer.
  if (!cmd) return false;
  // The lookup comes first because the call, name included, is moved into the closure here. The
  // closure must stay copyable to fit the spawner's std::function, and must run only once, since
  // running it moves the state out.
  auto run = [cmd, app = app_, state = state_->get(), call = std::move(call)]() mutable {
    Ctx ctx{call.name, call.payload, app, std::move(state)};
    // The resolver is called on the thread that ran the handler: the delivering thread for inline
    // commands, wherever the spawner runs it for tasks.
    call.resolve(run_guarded(*cmd, ctx));
  };
  if (cmd->runs == Runs::Inline) {
    run();
  } else {
    // With the default spawner, invoke() does not wait for the task, so true says that the command
    // exists, not that it has been answered.
    spawner_(std::move(run));
  }
  return true;
}

// Lets a caller learn how a command would run without invoking it; nullopt means the name is not
// in the table.
std::optional<Runs> Dispatcher::runs(std::string_view name) {
  const Command* c = find_command(name);
  if (!c) return std::nullopt;
  return c->runs;
}

const std::vector<std::string>& Dispatcher::command_names() {
  // Built once on the first call, in table order; initialization of a local static is thread-safe,
  // and the returned reference stays valid afterwards.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& c : kCommands) v.emplace_back(c.name);
    return v;
  }();
  return names;
}

// For a name such as foo this gives "command foo not found"; the name is not checked against the
// table.
std::string Dispatcher::command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

}  // namespace zul
