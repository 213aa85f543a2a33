// tuf_download_bench — what the update client costs for a large target: the peak memory
// growth while a 200 MB target is downloaded, hashed, verified and stored, and the
// rate of that whole path as a ratio to `sha256sum` on the same file, both measured in
// this run. The target is served from a local file so the network does not count.
//   merrowfen_bench_tuf [SIZE_MB]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "helpers/temp_dir.hpp"
#include "helpers/tuf_repo.hpp"
#include "tuf/updater.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Metadata from memory, the large target streamed from disk in 64 KiB pieces.
struct LocalFetcher : merrowfen::test::FakeFetcher {
    std::string large_url_name;
    fs::path large_file;
    long fetch(const std::string& url, std::uint64_t max_length,
               const std::function<void(std::string_view)>& sink) override {
        if (url.substr(std::string("https://repo.test/").size()) != large_url_name)
            return FakeFetcher::fetch(url, max_length, sink);
        std::ifstream in(large_file, std::ios::binary);
        // A fixed 64 KiB buffer keeps the fetcher's own memory the same whatever the target size,
        // so the growth measured belongs to the updater.
        std::string buffer(1 << 16, '\0');
        std::uint64_t sent = 0;
        // The last read returns a short piece, possibly empty, which is still passed to the sink.
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto n = static_cast<std::size_t>(in.gcount());
            // The length limit is checked before the piece reaches the sink, so a too-long target
            // fails without the excess being handed on.
            if (sent + n > max_length) throw merrowfen::tuf::FetchError("too long", 200);
            sent += n;
            sink(std::string_view(buffer.data(), n));
        }
        return 200;
    }
};

// Reads VmHWM, the process's peak resident set in KiB as Linux reports it; returns -1 when the
// line is missing.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void reset_peak_rss() {
    // On Linux, writing "5" resets the peak resident set to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // The size is in MiB; a non-numeric argument makes stoull throw.
    const std::uint64_t size_mb = argc > 1 ? std::stoull(argv[1]) : 200;
    merrowfen::test::TempDir dir;
    const fs::path large = dir / "large.bin";
    {
        // A fixed seed gives the same file in every run; each 1 MiB block is filled 8 bytes at a
        // time from the generator.
        std::mt19937_64 random(42);
        std::ofstream out(large, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::uint64_t mb = 0; mb < size_mb; ++mb) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                const auto v = random();
                std::memcpy(block.data() + i, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // The digest is computed first because the targets metadata must carry it before publishing.
    merrowfen::tuf::Hasher hasher("sha256");
    {
        std::ifstream in(large, std::ios::binary);
        std::string buffer(1 << 16, '\0');
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
        }
    }
    const std::string digest = hasher.hex_digest();

    merrowfen::test::TestRepo repo;
    // The length is in bytes: 200 MiB shifts to 209715200.
    repo.targets["targets"]["large.bin"] = {{"length", size_mb << 20},
                                            {"hashes", {{"sha256", digest}}}};
    repo.publish_all();
    LocalFetcher fetcher;
    fetcher.files = repo.server.files;
    fetcher.large_url_name = "targets/" + digest + ".large.bin";
    fetcher.large_file = large;
    // The trusted root must be on disk before the Updater is built; refresh() then loads the
    // remaining metadata through the fetcher.
    merrowfen::tuf::store_trusted_root(dir / "metadata",
                                       repo.server.files.at("metadata/1.root.json"));
    merrowfen::tuf::Updater updater({dir / "metadata", "https://repo.test/metadata/",
                                     dir / "targets", "https://repo.test/targets/"},
                                    fetcher);
    updater.refresh();
    const auto info = updater.get_target_info("large.bin");

    // Baseline in the same run: sha256sum reading the same file.
    auto start = Clock::now();
    const std::string command = "sha256sum '" + large.string() + "' > /dev/null";
    // If sha256sum fails, the run ends with status 1 and no ratio is printed.
    if (std::system(command.c_str()) != 0) return 1;
    const double baseline = seconds_since(start);

    // Resetting the peak first keeps the file generation and the earlier hashing out of the
    // measurement.
    reset_peak_rss();
    const long before = peak_rss_kib();
    start = Clock::now();
    updater.download_target(*info, "large.bin");
    const double ours = seconds_since(start);
    // The growth is in KiB: 2048 KiB for a 200 MiB target prints 2.0 MiB and 0.0100.
    const long growth = peak_rss_kib() - before;

    std::printf("target size:                         %llu MiB\n",
                static_cast<unsigned long long>(size_mb));
    std::printf("peak memory growth while downloading: %.1f MiB (%.4f of the target size)\n",
                growth / 1024.0, growth / 1024.0 / static_cast<double>(size_mb));
    // A ratio above 1 means the update path took longer than sha256sum alone.
    std::printf(
        "download+verify+store vs sha256sum:  %.2f (time ratio, lower is faster; %.2f s vs %.2f "
        "s)\n",
        ours / baseline, ours, baseline);
    return 0;
}
