// One frame's datagrams sent together: each reaches its own peer, from a dual-stack socket as
// from an IPv4 one, and one the kernel refuses costs that peer's frame only.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QUdpSocket>
#include <memory>
#include <vector>

#include "KRDatagramBatch.h"

namespace {

// The datagrams that reach S, waiting for Count of them.
std::vector<QByteArray> Receive(QUdpSocket& S, size_t Count) {
  std::vector<QByteArray> Got;
  while (Got.size() < Count && (S.hasPendingDatagrams() || S.waitForReadyRead(5000)))
    while (S.hasPendingDatagrams()) {
      QByteArray D(static_cast<int>(S.pendingDatagramSize()), '\0');
      S.readDatagram(D.data(), D.size());
      Got.push_back(D);
    }
  return Got;
}

}  // namespace

TEST(DatagramBatch, EachPeerGetsItsOwnAndARefusedOneCostsOnlyItself) {
  for (const QHostAddress& Bind :
       {QHostAddress(QHostAddress::Any), QHostAddress(QHostAddress::AnyIPv4)}) {
    SCOPED_TRACE(Bind.toString().toStdString());
    QUdpSocket Sender;
    ASSERT_TRUE(Sender.bind(Bind, 0));
    std::vector<std::unique_ptr<QUdpSocket>> Peers;
    std::vector<TKRDatagramBatch::TPeer> Addresses;
    for (int i = 0; i < 3; ++i) {
      Peers.push_back(std::make_unique<QUdpSocket>());
      ASSERT_TRUE(Peers.back()->bind(QHostAddress::LocalHost, 0));
      Addresses.push_back(
          TKRDatagramBatch::MakePeer(Sender, QHostAddress::LocalHost, Peers.back()->localPort()));
    }
    TKRDatagramBatch Batch;
    for (int Round = 0; Round < 2; ++Round) {
      for (int i = 0; i < 3; ++i) Batch.Add(Addresses[i]) = QByteArray(10 + i, char('a' + Round));
      // Larger than any datagram: refused, between two that go.
      Batch.Add(Addresses[1]) = QByteArray(70000, 'x');
      Batch.Add(Addresses[2]) = "last";
      EXPECT_EQ(Batch.Flush(Sender), 1);
      EXPECT_EQ(Batch.Count(), 0);
      for (int i = 0; i < 3; ++i) {
        std::vector<QByteArray> Want = {QByteArray(10 + i, char('a' + Round))};
        if (i == 2)
          Want.push_back("last");
        EXPECT_EQ(Receive(*Peers[i], Want.size()), Want) << "peer " << i;
      }
    }
    // A slot taken back is not sent.
    Batch.Add(Addresses[0]) = "dropped";
    Batch.Drop();
    Batch.Add(Addresses[0]) = "kept";
    EXPECT_EQ(Batch.Flush(Sender), 0);
    EXPECT_EQ(Receive(*Peers[0], 1), std::vector<QByteArray>{"kept"});
  }
}
