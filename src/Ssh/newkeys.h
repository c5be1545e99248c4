// newkeys.h: Newkeys, the negotiated algorithms and keys of one direction of
// an SSH connection.
//
// The key exchange fills a Newkeys per direction and hands it to the packet
// layer through SshConn::pending_newkeys; the packet layer owns the one in
// force until the next key change releases it. Keys, IVs and the MAC key are
// Bytes, so they are wiped whenever a Newkeys is released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Ssh/cipher.h"
#include "Ssh/mac.h"
#include "Ssh/secret.h"

// NewkeysEnc is the cipher of one direction.
struct NewkeysEnc {
  std::string name;                // negotiated algorithm name
  const Cipher *cipher = nullptr;  // row of the cipher table
  uint32_t enabled = 0;
  uint32_t key_len = 0;
  uint32_t block_size = 0;
  uint32_t iv_len = 0;
  Bytes key;  // key_len bytes once derived
  Bytes iv;   // iv_len bytes once derived
};

// NewkeysComp is the compression of one direction; only "none" is offered.
struct NewkeysComp {
  uint32_t type = 0;  // 0 none, 1 zlib
  uint32_t enabled = 0;
  std::string name;
};

struct Newkeys {
  NewkeysEnc enc;
  Mac mac;
  NewkeysComp comp;
};

using NewkeysPtr = std::unique_ptr<Newkeys>;
