/*
 * Connects the page's plugin commands to the native notifications, dialogs, process control and
 * updater. Each handler added to the table takes its arguments from Args, often through
 * options_of(), text() and flag(), calls the native function and turns the result into JSON.
 * Malformed fields end in an error that names the argument and the command. The process and
 * updater handlers hold references, so both objects must outlive any call made through the table.
 */
#include "shell/plugins.h"

#include <algorithm>

#include "app/args.h"
#include "app/command_table.h"
#include "shell/bridge.h"
#include "shell/updater.h"

namespace lumafern::shell {

namespace {

// The page's plugin calls pass either their fields directly or inside an `options` record.
Json options_of(const Args& a) {
  auto options = a.opt<Json>("options");
  if (options && !options->is_object()) {
    fail("invalid args `options` for command `{}`: {}", a.command(),
         "invalid type: expected struct options");
  }
  // Without options the result is an empty object, so the lookups in text() and flag() need no
  // special case.
  return options ? *options : Json::object();
}

// A string field of `options`, else the top-level argument of that name, else `fallback`.
std::string text(const Args& a, const Json& options, const char* key, std::string fallback = {}) {
  // A null field counts as absent, but an empty string counts as given and keeps the fallback from
  // being used. A value of the wrong type is an error and does not fall through to the top-level
  // argument.
  if (auto it = options.find(key); it != options.end() && !it->is_null()) {
    try {
      return Decoder<std::string>::decode(*it);
    } catch (const DecodeError& e) {
      fail("invalid args `{}` for command `{}`: {}", key, a.command(), e.what());
    }
  }
  return a.opt<std::string>(key).value_or(std::move(fallback));
}

bool flag(const Args& a, const Json& options, const char* key) {
  if (auto it = options.find(key); it != options.end() && !it->is_null()) {
    try {
      return Decoder<bool>::decode(*it);
    } catch (const DecodeError& e) {
      fail("invalid args `{}` for command `{}`: {}", key, a.command(), e.what());
    }
  }
  return a.opt<bool>(key).value_or(false);
}

// A missing or unknown kind, including the empty string from text(), is shown as information.
dialogs::Kind kind_of(const std::string& kind) {
  if (kind == "warning") return dialogs::Kind::warning;
  if (kind == "error") return dialogs::Kind::error;
  return dialogs::Kind::info;
}

}  // namespace

void register_plugin_commands(CommandTable& table, ProcessControl& process,
                              updater::Updater& updater) {
  table.add("plugin:notification|is_permission_granted", lanes::work,
            [](AppState&, const Args&) -> Json { return notifications::service_available(); });
  table.add("plugin:notification|request_permission", lanes::work,
            [](AppState&, const Args&) -> Json {
              // Desktop notifications need no grant of their own; they work when a notification
              // service runs on the session bus.
              return notifications::service_available() ? "granted" : "denied";
            });
  table.add("plugin:notification|notify", lanes::work, [](AppState&, const Args& a) -> Json {
    Json options = options_of(a);
    std::string title = text(a, options, "title");
    // An empty title is treated like a missing one, while the body may be empty.
    if (title.empty())
      fail("invalid args `title` for command `{}`: {}", a.command(), "missing title");
    notifications::show(title, text(a, options, "body"));
    return nullptr;
  });

  table.add("plugin:dialog|message", lanes::main, [](AppState&, const Args& a) -> Json {
    Json options = options_of(a);
    // An empty title is replaced in message_dialog(). The button label is looked up as okLabel,
    // then okButtonLabel, then OK: the inner call runs first and its result is the fallback of the
    // outer one, so a wrongly typed okButtonLabel fails even when okLabel is given.
    dialogs::message(a.get<std::string>("message"), text(a, options, "title"),
                     kind_of(text(a, options, "kind")),
                     text(a, options, "okLabel", text(a, options, "okButtonLabel", "OK")));
    return nullptr;
  });
  table.add("plugin:dialog|confirm", lanes::main, [](AppState&, const Args& a) -> Json {
    Json options = options_of(a);
    return dialogs::confirm(
        a.get<std::string>("message"), text(a, options, "title"), kind_of(text(a, options, "kind")),
        text(a, options, "okLabel", text(a, options, "okButtonLabel", "OK")),
        text(a, options, "cancelLabel", text(a, options, "cancelButtonLabel", "Cancel")));
  });
  table.add("plugin:dialog|open", lanes::main, [](AppState&, const Args& a) -> Json {
    Json options = options_of(a);
    dialogs::OpenOptions open;
    open.title = text(a, options, "title");
    open.default_path = text(a, options, "defaultPath");
    open.multiple = flag(a, options, "multiple");
    open.directory = flag(a, options, "directory");
    // Filters are optional and read leniently: entries that are not objects and extensions that
    // are not strings are skipped without an error.
    if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
      for (const auto& f : *filters) {
        if (!f.is_object()) continue;
        dialogs::OpenOptions::Filter filter;
        filter.name = f.value("name", "");
        for (const auto& ext : f.value("extensions", Json::array())) {
          if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
        }
        open.filters.push_back(std::move(filter));
      }
    }
    auto paths = dialogs::open(open);
    // Null tells the page that nothing was chosen. With multiple set the answer is an array even
    // for one path, otherwise a single string.
    if (paths.empty()) return nullptr;
    if (open.multiple) return Json(paths);
    return paths.front();
  });

  table.add("plugin:process|exit", lanes::main, [&process](AppState&, const Args& a) -> Json {
    auto code = a.opt<std::int64_t>("code").value_or(0);
    process.request_exit(static_cast<int>(code));
    return nullptr;
  });
  table.add("plugin:process|restart", lanes::main, [&process](AppState&, const Args&) -> Json {
    process.request_restart();
    return nullptr;
  });

  // Null, or the handle of a newer release (Updater::check).
  table.add("plugin:updater|check", lanes::work_in_order("updater"),
            [&updater](AppState&, const Args&) -> Json { return updater.check(); });
  // Installs the release of the handle `rid`. `onEvent` names the page's channel for the
  // download's progress: {"event": "Started", "data": {"contentLength"}}, then
  // {"event": "Progress", "data": {"chunkLength"}} every 1 % (at least 64 KiB apart), then
  // {"event": "Finished"} once the archive is complete, before it is verified and installed.
  table.add("plugin:updater|download_and_install", lanes::work_in_order("updater"),
            [&updater](AppState&, const Args& a) -> Json {
              auto rid = a.get<std::uint32_t>("rid");
              auto channel = a.opt<std::uint64_t>("onEvent");
              // Bytes already announced to the page, so the chunk lengths add up to the amount
              // received. The callback captures this and the other locals by reference and must
              // not be called after download_and_install() returns.
              std::uint64_t reported = 0;
              bool started = false;
              updater.download_and_install(rid, [&](std::uint64_t received, std::uint64_t total) {
                // Without a channel the installation still runs, just without reports.
                if (!channel) return;
                if (!started) {
                  started = true;
                  // Sent at the first progress call, not before the download; contentLength is
                  // null when the total is still unknown.
                  send_channel_message(
                      *channel, {{"event", "Started"},
                                 {"data", {{"contentLength", total ? Json(total) : Json()}}}});
                }
                // The larger of 1 % and 65536 bytes: a total of 2000000 gives 65536, not 20000,
                // and 50000000 gives 500000. An unknown total of 0 also gives 65536.
                std::uint64_t step = std::max<std::uint64_t>(total / 100, 1 << 16);
                // The first test keeps the unsigned subtraction from wrapping and avoids empty
                // chunks; the last lets the remainder through however small. With a total of
                // 150000, calls at 60000, 70000 and 150000 report nothing, 70000 and 80000.
                if (received > reported && (received - reported >= step || received == total)) {
                  send_channel_message(
                      *channel,
                      {{"event", "Progress"}, {"data", {{"chunkLength", received - reported}}}});
                  reported = received;
                }
                // Comes after the last Progress message. The test for a nonzero total keeps an
                // unknown length from being taken for the end.
                if (total && received == total)
                  send_channel_message(*channel, {{"event", "Finished"}});
              });
              return nullptr;
            });
}

}  // namespace lumafern::shell
