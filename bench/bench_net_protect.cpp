// Cost of the device protocol's protection: mode-4 (AES-256-GCM) and mode-2 (AES-128-OFB
// with its SHA-1 digest) seal and open of 64 KiB and 1 MiB messages, against the
// throughput `openssl speed -evp` reports for the same cipher and size in the same run;
// and one client SRP-6 exchange against the two 1024-bit modular exponentiations it
// cannot avoid, timed in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "srp6/srp6_proof.h"
#include "srp6/vq_srp6_client.h"
#include "vq_common/vq_envelope.h"
#include "bench_ratio.h"

namespace {

std::vector<std::uint8_t> g_key(1024, 0x5A), g_iv(1024, 0xA5);

std::vector<std::uint8_t> Inner(std::size_t body)
{
    std::vector<std::uint8_t> m(16 + body, 0x33);
    vqnet::MsgHeadWrap h;
    h.main = 700;
    h.size = static_cast<std::uint32_t>(body);
    h.write(m.data());
    return m;
}

void SealOpen(benchmark::State& state, int mode)
{
    const std::vector<std::uint8_t> inner = Inner(static_cast<std::size_t>(state.range(0)) - 16);
    const vqnet::envelope_keys keys{g_key.data(), g_key.size(), g_iv.data(), g_iv.size()};
    std::vector<std::uint8_t> out(vqnet::sealed_length(mode, inner.size()));
    std::uint32_t seq = 0;
    for (auto _ : state) {
        if (vqnet::seal_message(mode, inner.data(), inner.size(), ++seq, keys, out.data(), out.size()) != out.size() ||
            vqnet::open_message(mode, out.data(), out.size(), keys, inner.size()).error != vqnet::wire_error::ok) {
            state.SkipWithError("seal or open failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Mode4SealOpen(benchmark::State& state)
{
    SealOpen(state, 4);
}
BENCHMARK(BM_Mode4SealOpen)->Arg(64 << 10)->Arg(1 << 20);

void BM_Mode2SealOpen(benchmark::State& state)
{
    SealOpen(state, 2);
}
BENCHMARK(BM_Mode2SealOpen)->Arg(64 << 10)->Arg(1 << 20);

const char kB[] = "BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652236F99D9B681CBF8"
                  "7837EC996C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A00030B331EB76840"
                  "910440B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58";
const char kSalt[] = "BEB25379D1A8581EB5A727673A2441EE";

void BM_SrpClientExchange(benchmark::State& state)
{
    vq_srp6_client client;
    for (auto _ : state) {
        string_piece A, M1;
        if (!client.init_user_password("alice", "password123", "1024") || !client.get_A(A) ||
            !client.get_M1(string_piece(kB, sizeof kB - 1), string_piece(kSalt, sizeof kSalt - 1), M1)) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
}
BENCHMARK(BM_SrpClientExchange)->Unit(benchmark::kMicrosecond);

// The reference: g^a mod N with a 256-bit a and a 1024-bit base to a 416-bit exponent.
void BM_TwoModExp1024(benchmark::State& state)
{
    const vqnet::srp_group* group = vqnet::srp_group_by_name("1024");
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *a = BN_new(), *e = BN_new(), *base = BN_new(), *r = BN_new();
    BN_rand(a, 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_rand(e, 416, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_rand_range(base, group->N);
    BN_set_flags(a, BN_FLG_CONSTTIME);
    BN_set_flags(e, BN_FLG_CONSTTIME);
    for (auto _ : state) {
        BN_mod_exp(r, group->g, a, group->N, ctx);
        BN_mod_exp(r, base, e, group->N, ctx);
    }
    BN_free(a);
    BN_free(e);
    BN_free(base);
    BN_free(r);
    BN_CTX_free(ctx);
}
BENCHMARK(BM_TwoModExp1024)->Unit(benchmark::kMicrosecond);

// CPU time on both sides: `openssl speed` counts its own CPU time unless told -elapsed.
// Bytes per second that `openssl speed -evp <cipher> -bytes <size>` reports.
double OpensslSpeed(const char* cipher, long bytes)
{
    const std::string cmd = std::string("openssl speed -mr -seconds 1 -evp ") + cipher + " -bytes " +
                            std::to_string(bytes) + " 2>/dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return 0;
    char line[512];
    double rate = 0;
    while (std::fgets(line, sizeof line, p)) {
        // "+F:<n>:<name>:<bytes per second>"
        if (std::strncmp(line, "+F:", 3) == 0) {
            const char* last = std::strrchr(line, ':');
            rate = last ? std::atof(last + 1) : 0;
        }
    }
    pclose(p);
    return rate;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    vqbench::TimeKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto find = [&](const std::string& name) { return reporter.Cpu(name); };
    std::printf("\n");
    const struct {
        const char* bench;
        const char* cipher;
    } rows[] = {{"BM_Mode4SealOpen", "aes-256-gcm"}, {"BM_Mode2SealOpen", "aes-128-ofb"}};
    for (const auto& row : rows) {
        for (long size : {64L << 10, 1L << 20}) {
            const double ns = find(std::string(row.bench) + "/" + std::to_string(size));
            const double ref = OpensslSpeed(row.cipher, size);
            if (ns <= 0 || ref <= 0)
                continue;
            const double ours = size / (ns * 1e-9); // seal + open: every byte goes through the cipher twice
            std::printf("%s %ld bytes: %.0f MB/s seal+open, openssl %s %.0f MB/s one way; "
                        "ratio (ours, two passes) / (openssl, one pass) = %.2f\n",
                        row.bench, size, ours / 1e6, row.cipher, ref / 1e6, ours / ref);
        }
    }
    const double srp = find("BM_SrpClientExchange");
    const double modexp = find("BM_TwoModExp1024");
    if (srp > 0 && modexp > 0)
        std::printf("SRP-6 client exchange %.0f us, two 1024-bit modexps %.0f us: ratio %.2f\n", srp / 1e3,
                    modexp / 1e3, srp / modexp);
    return 0;
}
