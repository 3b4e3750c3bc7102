#include "app/command_table.h"
#include "app/modules.h"
#include "files/files.h"

namespace lumafern::files {

void register_commands(CommandTable& table) {
  table.add("list_directory", [](AppState&, const Args& a) {
    return to_json(list_directory(a.get<std::string>("path")));
  });
  table.add("read_file_chunk", [](AppState&, const Args& a) {
    auto path = a.get<std::string>("path");
    auto offset = a.get<std::uint64_t>("offset");
    auto length = a.get<std::uint64_t>("length");
    return Json(read_file_chunk(path, offset, length));
  });
  table.add("get_downloads_dir",
            [](AppState&, const Args&) { return Json(lossy_utf8(save_directory().string())); });
  table.add("save_file", [](AppState&, const Args& a) {
    auto path = a.get<std::string>("path");
    auto data = a.get<Bytes>("data");
    save_file(path, data);
    return Json();
  });
}

}  // namespace lumafern::files
