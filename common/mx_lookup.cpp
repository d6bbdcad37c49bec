// MX lookup with the resolver library: one query built with res_nmkquery,
// sent with res_nsend (which retries over TCP when the answer is cut), and
// read with ns_initparse/ns_parserr. A private resolver state per lookup
// reads the current resolv.conf, so a changed configuration counts at once.
#include "common/mx_lookup.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>

#include "platform/winsock.h"

MxResult ParseMxAnswer(const unsigned char* msg, int len, std::vector<MxHost>* hosts) {
  hosts->clear();
  ns_msg handle;
  if (len <= 0 || ns_initparse(msg, len, &handle) != 0) return MxResult::TryAgain;
  switch (ns_msg_getflag(handle, ns_f_rcode)) {
    case ns_r_noerror:
      break;
    case ns_r_nxdomain:
      return MxResult::NoDomain;
    default:
      return MxResult::TryAgain;
  }
  bool nullMx = false;
  const int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) return MxResult::TryAgain;
    if (ns_rr_type(rr) != ns_t_mx || ns_rr_class(rr) != ns_c_in) continue;  // a CNAME on the way
    if (ns_rr_rdlen(rr) < 3) return MxResult::TryAgain;
    const unsigned char* rdata = ns_rr_rdata(rr);
    char name[NS_MAXDNAME];
    if (ns_name_uncompress(ns_msg_base(handle), ns_msg_end(handle), rdata + 2, name, sizeof name) < 0)
      return MxResult::TryAgain;
    MxHost h;
    h.preference = ns_get16(rdata);
    h.name = name;
    h.ttl = ns_rr_ttl(rr);
    if (h.name.empty() || h.name == ".") {
      nullMx = true;  // "." names no host
      continue;
    }
    hosts->push_back(h);
  }
  if (hosts->empty()) return nullMx ? MxResult::NullMx : MxResult::NoRecords;
  std::stable_sort(hosts->begin(), hosts->end(),
                   [](const MxHost& a, const MxHost& b) { return a.preference < b.preference; });
  return MxResult::Found;
}

MxResult LookupMx(const char* domain, std::vector<MxHost>* hosts) {
  hosts->clear();
  if (!domain || !*domain) return MxResult::NoDomain;
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) return MxResult::NoServer;
  winsock::BoundResolverTime(&st);
  unsigned char query[NS_PACKETSZ];
  const int qlen =
      res_nmkquery(&st, ns_o_query, domain, ns_c_in, ns_t_mx, nullptr, 0, nullptr, query, (int)sizeof query);
  if (qlen < 0) {
    res_nclose(&st);
    return MxResult::NoDomain;  // not a name a query can carry
  }
  static unsigned char answer[NS_MAXMSG];
  const int alen = res_nsend(&st, query, qlen, answer, (int)sizeof answer);
  res_nclose(&st);
  if (alen < 0) return MxResult::NoServer;
  return ParseMxAnswer(answer, alen, hosts);
}

const char* MxResultText(MxResult r) {
  switch (r) {
    case MxResult::Found:
      return "found";
    case MxResult::NoRecords:
      return "no MX records";
    case MxResult::NullMx:
      return "null MX";
    case MxResult::NoDomain:
      return "no such domain";
    case MxResult::TryAgain:
      return "name server failure";
    case MxResult::NoServer:
      return "no name server answered";
  }
  return "";
}
