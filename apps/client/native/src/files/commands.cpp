/*
 * Fills the command table with handlers that take named arguments out of Args, call the file and
 * transfer functions and wrap the result as Json or raw bytes. An incoming file passes through
 * several of them: get_transfer_size tells how much is already held, write_transfer_chunk extends
 * it, and finish_transfer moves it into the save directory. Commands on a single partial file go
 * into a lane keyed by transferId, because a chunk that starts beyond the bytes written so far is
 * refused. The handlers hold no state of their own; partial files live under state.data_dir().
 */
#include "crypto/commands.h"
#include "app/command_table.h"
#include "app/modules.h"
#include "crypto/base64.h"
#include "files/files.h"
#include "files/transfers.h"

namespace lumafern::files {

void register_commands(CommandTable& table) {
  table.add("list_directory", lanes::work, [](AppState&, const Args& a) {
    return to_json(list_directory(a.get<std::string>("path")));
  });
  // With a peer's key and id the chunk comes back sealed with the pair key (a file sent sealed).
  // With "binary": true the answer is the bytes themselves (a binary frame on the page's
  // bridge), not their Base64 text.
  table.add("read_file_chunk", lanes::work, [](AppState& state, const Args& a) -> Reply {
    auto path = a.get<std::string>("path");
    auto offset = a.get<std::uint64_t>("offset");
    auto length = a.get<std::uint64_t>("length");
    auto remote_key = a.opt<std::string>("remoteX25519PublicHex");
    auto remote_peer_id = a.opt<std::string>("remotePeerId");
    const bool binary = a.opt<bool>("binary").value_or(false);
    // read_file_chunk already returns Base64, so a plain text answer ends here; the other cases
    // start from the raw bytes.
    if (!binary && (!remote_key || !remote_peer_id))
      return Json(read_file_chunk(path, offset, length));
    auto bytes = read_file_bytes(path, offset, length);
    if (remote_key && remote_peer_id) {
      // Sealing comes after the read, so kMaxChunkBytes limits the file's own bytes, not the
      // sealed result.
      bytes = crypto::seal_bytes_for_peer(state, *remote_key, *remote_peer_id, bytes);
    }
    if (binary) return Reply::bytes(std::move(bytes));
    return Json(crypto::to_base64(bytes));
  });
  table.add("get_downloads_dir", lanes::work,
            [](AppState&, const Args&) { return Json(lossy_utf8(save_directory().string())); });
  table.add("save_file", lanes::work, [](AppState&, const Args& a) {
    auto path = a.get<std::string>("path");
    auto data = a.get<Bytes>("data");
    save_file(path, data);
    return Json();
  });

  // Incoming transfers: partial files in the data directory, named by transfer id only.
  table.add("write_transfer_chunk", lanes::work_ordered_by("transferId"),
            [](AppState& state, const Args& a) {
              auto id = a.get<std::string>("transferId");
              auto offset = a.get<std::uint64_t>("offset");
              auto data = a.get<Bytes>("data");
              // A sealed chunk (with the sender's key and id) is opened here: its bytes never reach
              // the page.
              auto remote_key = a.opt<std::string>("remoteX25519PublicHex");
              auto remote_peer_id = a.opt<std::string>("remotePeerId");
              if (remote_key && remote_peer_id) {
                data = crypto::open_bytes_from_peer(state, *remote_key, *remote_peer_id, data);
              }
              // The offset counts opened bytes, since data was replaced above. The answer is the
              // partial file's size after the write.
              return Json(write_transfer_chunk(state.data_dir(), id, offset, data));
            });
  table.add("get_transfer_size", lanes::work_ordered_by("transferId"),
            [](AppState& state, const Args& a) {
              return Json(transfer_size(state.data_dir(), a.get<std::string>("transferId")));
            });
  table.add("delete_transfer", lanes::work_ordered_by("transferId"),
            [](AppState& state, const Args& a) {
              delete_transfer(state.data_dir(), a.get<std::string>("transferId"));
              return Json();
            });
  table.add("prune_transfers", lanes::work, [](AppState& state, const Args& a) {
    // Partial files whose id is not in this list are deleted; an empty list keeps none of them.
    auto keep = a.get<std::vector<std::string>>("keep");
    return Json(prune_transfers(state.data_dir(), keep));
  });
  table.add("hash_transfer", lanes::work_ordered_by("transferId"),
            [](AppState& state, const Args& a) {
              return Json(hash_transfer(state.data_dir(), a.get<std::string>("transferId")));
            });
  table.add("finish_transfer", lanes::work_ordered_by("transferId"),
            [](AppState& state, const Args& a) {
              auto id = a.get<std::string>("transferId");
              auto name = a.get<std::string>("fileName");
              // Without a sha256 the empty text makes finish_transfer skip the hash comparison.
              auto sha256 = a.opt<std::string>("sha256").value_or("");
              auto saved = finish_transfer(state.data_dir(), id, save_directory(), name, sha256);
              // The saved name can differ from fileName, as a taken name gets a number, so the
              // page needs this path.
              return Json(lossy_utf8(saved.string()));
            });
  table.add("hash_file", lanes::work,
            [](AppState&, const Args& a) { return Json(hash_file(a.get<std::string>("path"))); });
}

}  // namespace lumafern::files
