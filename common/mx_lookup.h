// The mail exchangers of a domain, asked of the name servers of the
// system's resolver configuration (resolv.conf) with the resolver library.
// The answer tells apart a domain with mail hosts, one without any (its own
// address record takes the mail), one that takes no mail at all (null MX),
// one that does not exist, and the cases where no answer could be had.
// A name server that does not answer, or answers with garbage, holds the
// lookup 4 seconds at most (winsock::BoundResolverTime).
#pragma once

#include <string>
#include <vector>

enum class MxResult {
  Found,      // at least one mail host, in `hosts`
  NoRecords,  // the domain exists and has no MX: its address record is the host
  NullMx,     // the domain's only MX is ".": it accepts no mail
  NoDomain,   // the name server says the domain does not exist
  TryAgain,   // the name server failed to answer (server failure, refusal)
  NoServer,   // no name server answered at all (none configured or reachable)
};

struct MxHost {
  unsigned preference = 0;
  std::string name;
  unsigned ttl = 0;  // seconds the name server lets its answer be kept
};

// Looks up the MX records of `domain`; on Found, `hosts` holds them by
// preference, lowest first (records of equal preference in answer order).
MxResult LookupMx(const char* domain, std::vector<MxHost>* hosts);
// Reads a DNS answer to an MX query (the same results as LookupMx).
MxResult ParseMxAnswer(const unsigned char* msg, int len, std::vector<MxHost>* hosts);
// The words of a result for log lines ("null MX", "no such domain", ...).
const char* MxResultText(MxResult r);
