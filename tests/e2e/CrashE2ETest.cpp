// A host process killed in the middle of a large batch add must leave a
// database that the next process opens, with every row committed before the
// batch and either the whole batch or none of it. Each round forks a child
// that commits some rows, says so through a pipe, and starts a batch of
// 10,000 rows in one transaction; the test kills it with SIGKILL as soon as
// the transaction's rollback journal exists (or the batch has finished
// first). The test process touches the library only after every round.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "E2EHost.h"

namespace e2e {
namespace {

using commonutil::CommonUtilPrivateManager;
using commonutil::QelConfigCache;

constexpr int kRounds = 3;
constexpr int kBatchRows = 10000;
constexpr char kCommitted = 'c';
constexpr char kBatchDone = 'b';

std::string CommittedKey(int round, int i) { return "round" + std::to_string(round) + "-committed-" + std::to_string(i); }
std::string BatchKey(int round, int i) { return "round" + std::to_string(round) + "-batch-" + std::to_string(i); }
std::string ValueOf(const std::string& key) { return "value of " + key; }

// Committed data grows from round to round, so the later batches meet a
// larger file.
int CommittedRows(int round) { return 500 * (round + 1); }

std::vector<QelConfigCache> MakeRows(int count, std::string (*key)(int, int), int round) {
    std::vector<QelConfigCache> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string k = key(round, i);
        rows.push_back(MakeRow(k, ValueOf(k)));
    }
    return rows;
}

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// What the test process learnt about one round.
struct RoundOutcome {
    bool committed = false;  // the child reported its committed rows
    bool batchDone = false;  // the child reported the batch as committed
    std::string failure;
};

class CrashE2ETest : public E2ETest {
protected:
    // The child's life: exit codes name the step that failed; it reports
    // progress through `out`.
    int ChildRound(int round, int out) {
        if (Init() != kOk) {
            return 10;
        }
        CommonUtilPrivateManager& cache = CommonUtilPrivateManager::getInst();
        const std::vector<QelConfigCache> committed = MakeRows(CommittedRows(round), CommittedKey, round);
        if (cache.BatchAddConfigCache(committed.data(), static_cast<int>(committed.size())) != kOk) {
            return 11;
        }
        const std::vector<QelConfigCache> batch = MakeRows(kBatchRows, BatchKey, round);
        if (write(out, &kCommitted, 1) != 1) {
            return 12;
        }
        if (cache.BatchAddConfigCache(batch.data(), kBatchRows) != kOk) {
            return 13;
        }
        return write(out, &kBatchDone, 1) == 1 ? 0 : 14;
    }

    RoundOutcome RunRound(int round) {
        RoundOutcome outcome;
        int fds[2];
        if (pipe(fds) != 0) {
            outcome.failure = "pipe failed";
            return outcome;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            _exit(ChildRound(round, fds[1]));
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            outcome.failure = "fork failed";
            return outcome;
        }

        char byte = 0;
        outcome.committed = read(fds[0], &byte, 1) == 1 && byte == kCommitted;
        if (outcome.committed) {
            // The journal exists from the batch's first write until its
            // commit; a readable pipe means the batch is done or the child
            // has gone.
            const std::string journal = DbFile(kDbFile) + std::string("-journal");
            qeltest::WaitUntil([&] { return qeltest::FileExists(journal) || Readable(fds[0]); });
            kill(pid, SIGKILL);
            outcome.batchDone = read(fds[0], &byte, 1) == 1 && byte == kBatchDone;
        }
        close(fds[0]);

        int status = 0;
        if (waitpid(pid, &status, 0) != pid) {
            outcome.failure = "waitpid failed";
        } else if (!outcome.committed) {
            outcome.failure = "the child stopped before its batch, status " + std::to_string(status);
        } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            outcome.failure = "the child failed with " + std::to_string(WEXITSTATUS(status));
        }
        return outcome;
    }
};

TEST_F(CrashE2ETest, KilledBatchLeavesCommittedRowsAndAllOrNoneOfTheBatch) {
    std::vector<RoundOutcome> outcomes;
    for (int round = 0; round < kRounds; ++round) {
        outcomes.push_back(RunRound(round));
        ASSERT_EQ(outcomes.back().failure, "") << "round " << round;
    }

    ASSERT_EQ(Init(), kOk);
    int capacity = 1;
    for (int round = 0; round < kRounds; ++round) {
        capacity += CommittedRows(round) + kBatchRows;
    }
    const QueryResult all = QueryAll(capacity);
    ASSERT_EQ(all.result, kOk);
    std::map<std::string, std::string> stored;
    for (const QelConfigCache& row : all.rows) {
        stored[row.key] = row.value;
    }

    int batchesLost = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < CommittedRows(round); ++i) {
            const std::string key = CommittedKey(round, i);
            const auto found = stored.find(key);
            ASSERT_NE(found, stored.end()) << key;
            EXPECT_EQ(found->second, ValueOf(key));
        }
        int batchRows = 0;
        for (int i = 0; i < kBatchRows; ++i) {
            const std::string key = BatchKey(round, i);
            const auto found = stored.find(key);
            if (found != stored.end()) {
                ++batchRows;
                EXPECT_EQ(found->second, ValueOf(key));
            }
        }
        EXPECT_TRUE(batchRows == 0 || batchRows == kBatchRows) << batchRows << " rows of the batch";
        if (outcomes[round].batchDone) {
            EXPECT_EQ(batchRows, kBatchRows) << "the batch was reported committed";
        }
        batchesLost += batchRows == 0 ? 1 : 0;
    }
    // Whether a kill landed inside a batch depends on timing; not asserted.
    std::cout << batchesLost << " of " << kRounds << " batches were interrupted" << std::endl;

    // The database takes new rows after the crashes.
    EXPECT_EQ(CommonUtilPrivateManager::getInst().SingleAddConfigCache(MakeRow("after", "crash")), kOk);
}

}  // namespace
}  // namespace e2e
