// SRV lookups through the C library's resolver.
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "lib/format.h"
#include "lib/restclient/client.h"

namespace lib::restclient {

namespace {

// Orders by priority, then within each priority picks by weight at random.
void SortByPriorityWeight(std::vector<SRV>& recs) {
  // The generator is shared by all lookups in the process and mu guards it; the sort needs no
  // lock, as it touches just the caller's list.
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::sort(recs.begin(), recs.end(), [](const SRV& a, const SRV& b) { return a.Priority < b.Priority; });
  std::lock_guard<std::mutex> lock(mu);
  for (size_t i = 0; i < recs.size();) {
    size_t j = i;
    while (j < recs.size() && recs[j].Priority == recs[i].Priority) ++j;
    for (size_t k = i; k < j; ++k) {
      uint32_t sum = 0;
      for (size_t m = k; m < j; ++m) sum += recs[m].Weight;
      // When the remaining weights are all 0 there is nothing to draw from, and sum - 1 would wrap
      // around, so those records keep their order.
      if (sum == 0) break;
      // With weights 10, 0 and 30 the sum is 40 and pick lies in 0 to 39. A pick of 15 passes the
      // running sums 10 and 10 and stops at 40, the third record.
      uint32_t pick = std::uniform_int_distribution<uint32_t>(0, sum - 1)(gen);
      size_t m = k;
      for (uint32_t acc = 0; m < j; ++m) {
        acc += recs[m].Weight;
        if (acc > pick) break;
      }
      // Moves the drawn record to position k and shifts the skipped ones back by one, so the next
      // round draws from the rest.
      std::rotate(recs.begin() + static_cast<long>(k), recs.begin() + static_cast<long>(m),
                  recs.begin() + static_cast<long>(m) + 1);
    }
    i = j;
  }
}

class LibcResolver final : public Resolver {
 public:
  lib::Result<std::vector<SRV>> LookupSRV(const lib::Context& ctx, std::string_view service, std::string_view proto,
                                          std::string_view name) override {
    std::string q = lib::Sprintf("_%s._%s.%s", service, proto, name);
    struct __res_state st {};
    if (res_ninit(&st) != 0) return lib::Fail(lib::Errorf("lookup %s: resolver unavailable", q));
    unsigned char answer[NS_PACKETSZ * 4];
    int n = res_nquery(&st, q.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
    res_nclose(&st);
    if (n < 0) return lib::Fail(lib::Errorf("lookup %s: no such host", q));
    ns_msg msg;
    if (ns_initparse(answer, n, &msg) != 0) return lib::Fail(lib::Errorf("lookup %s: cannot parse the answer", q));
    std::vector<SRV> out;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
      ns_rr rr;
      // An SRV record holds three 16-bit numbers, 6 bytes, and then a name of at least one byte;
      // shorter data would be read past its end.
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
      const unsigned char* d = ns_rr_rdata(rr);
      SRV s;
      s.Priority = ns_get16(d);
      s.Weight = ns_get16(d + 2);
      s.Port = ns_get16(d + 4);
      char target[NS_MAXDNAME];
      // The name may be compressed with pointers into other parts of the message, so dn_expand
      // needs the bounds of the whole answer.
      if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), d + 6, target, sizeof target) < 0) continue;
      s.Target = std::string(target) + ".";
      out.push_back(std::move(s));
    }
    SortByPriorityWeight(out);
    return out;
  }
};

}  // namespace

ResolverPtr DefaultResolver() {
  static const ResolverPtr r = std::make_shared<LibcResolver>();
  return r;
}

}  // namespace lib::restclient
