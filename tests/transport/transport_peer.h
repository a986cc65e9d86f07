// Test access to the transport session's pipeline state. The unit tests of the settlement and
// the worker craft frames in flight, read the table and call the steps the worker and the USB
// threads run; the library itself reaches none of this from outside the class.
#pragma once

#include "transport/transport_session.h"

#include <ostream>

// Failure messages name the status.
inline void PrintTo(transport::TxStatus status, std::ostream* os)
{
    switch (status) {
    case transport::TxStatus::Acknowledged:
        *os << "Acknowledged";
        return;
    case transport::TxStatus::WriteFailed:
        *os << "WriteFailed";
        return;
    case transport::TxStatus::Cancelled:
        *os << "Cancelled";
        return;
    case transport::TxStatus::NotAcknowledged:
        *os << "NotAcknowledged";
        return;
    }
    *os << "TxStatus(" << static_cast<int>(status) << ")";
}

struct TransportSessionTestPeer {
    explicit TransportSessionTestPeer(transport::TransportSession& s)
        : session(s),
          connected(s.connected),
          disconnecting(s.disconnecting),
          connectionEpoch(s.connectionEpoch),
          canFd(s.canFd),
          channel(s.channel),
          terminatorEnabled(s.terminatorEnabled),
          deviceDescription(s.deviceDescription),
          diagnosticStatus(s.diagnosticStatus),
          txQueue(s.txQueue),
          queueMutex(s.queueMutex.native()),
          workerWake(s.workerWake),
          pendingTx(s.pendingTx),
          retiredSequences(s.retiredSequences),
          holdNewBatches(s.holdNewBatches),
          lastSequence(s.lastSequence),
          txResults(s.txResults),
          pendingMutex(s.pendingMutex.native()),
          txWindow(s.txWindow),
          txRunning(s.txRunning),
          txFaulted(s.txFaulted),
          resetRequested(s.resetRequested),
          lastTxError(s.lastTxError),
          sessionClock(s.sessionClock),
          serviceTimer(s.serviceTimer),
          serviceIdle(s.serviceIdle)
    {
    }

    // The pipeline steps, with the locking rules of their declarations.
    // One acknowledgement entry, arriving as a packet of its own.
    void onMcuAckReceived(unsigned short seq, int resultCode, quint64 timestampUs)
    {
        protocol::ZorvikTxAckBatch acks;
        acks.entries.append(protocol::ZorvikTxAckPayload{seq, static_cast<quint8>(resultCode), 0});
        session.onMcuAcksReceived(acks, timestampUs);
    }
    bool checkTxAckDeadline(qint64 now) { return session.checkTxAckDeadline(now); }
    bool retryPendingTx(qint64 now, bool* attempted = nullptr) { return session.retryPendingTx(now, attempted); }
    void completeTx(unsigned short seq, transport::TxStatus status, unsigned error, std::optional<quint64> timestampUs)
    {
        session.completeTx(seq, status, error, timestampUs);
    }
    void settleOutstandingTx() { session.settleOutstandingTx(); }
    bool submitTxPacket(QByteArray packet, unsigned short baseSeq, int count, bool isRetry)
    {
        return session.submitTxPacket(std::move(packet), baseSeq, count, isRetry);
    }

    transport::TransportSession& session;
    bool& connected;
    std::atomic<bool>& disconnecting;
    std::atomic<quint64>& connectionEpoch;
    std::atomic<bool>& canFd;
    quint8& channel;
    bool& terminatorEnabled;
    QString& deviceDescription;
    QVariantMap& diagnosticStatus;
    QList<transport::TxTask>& txQueue;
    QMutex& queueMutex;
    transport::WorkerWake& workerWake;
    QHash<quint16, transport::PendingTxInfo>& pendingTx;
    QSet<quint16>& retiredSequences;
    bool& holdNewBatches;
    quint16& lastSequence;
    QList<transport::TransportSession::TxResult>& txResults;
    QMutex& pendingMutex;
    QSemaphore& txWindow;
    std::atomic<bool>& txRunning;
    std::atomic<bool>& txFaulted;
    std::atomic<bool>& resetRequested;
    std::atomic<quint32>& lastTxError;
    QElapsedTimer& sessionClock;
    QTimer& serviceTimer;
    std::atomic<bool>& serviceIdle;
};
