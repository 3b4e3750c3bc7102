// Password derivation cost (it runs on the command thread and holds the window while it runs)
// and sealing throughput for 64 KiB plaintexts.
//
// For a comparison outside this process, libargon2's command-line tool reports its own time
// for the same parameters, salt and password:
//   echo -n "correct horse battery staple" | argon2 "lumafern:alice" -id -t 2 -k 19456 -p 1 -l 32
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "app/run.h"
#include "crypto/seal.h"
#include "identity/credential.h"

namespace {

using namespace lumafern;

constexpr std::size_t k64KiB = 64 * 1024;

void BM_DeriveIdentity(benchmark::State& state) {
  for (auto _ : state) {
    auto id = identity::derive_identity("alice", "correct horse battery staple");
    benchmark::DoNotOptimize(id.ed25519_public);
  }
}
BENCHMARK(BM_DeriveIdentity)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// libargon2's own entry point with the same parameters, salt and password: the reference the
// derivation above is compared with (the difference is the wrapper and the key schedule).
void BM_Argon2idLibraryReference(benchmark::State& state) {
  const std::string password = "correct horse battery staple";
  const std::string salt = "lumafern:alice";
  std::uint8_t out[32];
  for (auto _ : state) {
    int rc =
        argon2id_hash_raw(identity::kPasswordParams.passes, identity::kPasswordParams.memory_kib,
                          identity::kPasswordParams.lanes, password.data(), password.size(),
                          salt.data(), salt.size(), out, sizeof out);
    if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Argon2idLibraryReference)->Unit(benchmark::kMillisecond)->MinTime(2.0);

crypto::Secret<32> bench_key() {
  crypto::Secret<32> key;
  crypto::random_bytes(std::span(key.data(), key.size()));
  return key;
}

void BM_Seal64KiB(benchmark::State& state) {
  auto key = bench_key();
  std::vector<std::uint8_t> plaintext(k64KiB, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::encrypt_with_key(key, plaintext));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k64KiB));
}
BENCHMARK(BM_Seal64KiB);

void BM_Open64KiB(benchmark::State& state) {
  auto key = bench_key();
  auto sealed = crypto::encrypt_with_key(key, std::vector<std::uint8_t>(k64KiB, 0x5a));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::decrypt_with_key(key, sealed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k64KiB));
}
BENCHMARK(BM_Open64KiB);

// The whole command: argument decoding, key agreement, HKDF, sealing and hex encoding.
void BM_EncryptForPeerCommand64KiB(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "lumafern-crypto-bench";
  std::filesystem::remove_all(dir);
  Backend backend(dir);
  backend.invoke("setup_identity",
                 Json{{"username", "alice"}, {"password", "pw"}, {"displayName", "A"}});
  auto bob = identity::derive_identity("bob", "pw");
  const Json args = {{"remoteX25519PublicHex", bob.x25519_public_hex()},
                     {"remotePeerId", bob.peer_id()},
                     {"plaintext", std::string(k64KiB, 'x')}};
  for (auto _ : state) benchmark::DoNotOptimize(backend.invoke("encrypt_for_peer", args));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k64KiB));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EncryptForPeerCommand64KiB);

}  // namespace
