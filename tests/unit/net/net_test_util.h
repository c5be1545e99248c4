// net_test_util.h: small helpers shared by the socket layer's tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "loopback.h"
#include "net/net.h"

inline NetAddress loopback_address() {
  NetAddress a{};
  a.word[0] = kNetIpv4Marker;
  a.word[1] = htonl(INADDR_LOOPBACK);
  return a;
}

// elapsed_ms is the time since |start| (a tick_count value).
inline int32_t elapsed_ms(uint32_t start) { return static_cast<int32_t>(tick_count() - start); }

// LoopbackConnection is a connection made by net_connect, with the
// accepted end as a plain descriptor the test drives, and a wake object.
class LoopbackConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.ok());
    s_ = net_connect(loopback_address(), listener_.port(), 5000, nullptr);
    ASSERT_NE(s_, nullptr);
    peer_ = listener_.accept_one();
    ASSERT_GE(peer_, 0);
    wake_ = wake_new();
    ASSERT_NE(wake_, nullptr);
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    if (s_ != nullptr) {
      EXPECT_EQ(net_close(s_), 1);
    }
    if (wake_ != nullptr) {
      EXPECT_EQ(wake_free(wake_), 1);
    }
  }

  LoopbackListener listener_;
  NetSocket *s_ = nullptr;
  NetSocket *wake_ = nullptr;
  int peer_ = -1;
};
