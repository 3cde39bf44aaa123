// The engine through its public operations, with a placeholder driver in the task threads.
#include "app/engine_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "core/naming.h"
#include "core/start_request.h"
#include "core/status_document.h"
#include "core/task_list.h"
#include "tests/core/placeholder_driver.h"
#include "tests/support/temp_dir.h"

namespace twk {
namespace {

using test::wait_for;

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { open_engine(3); }
    void TearDown() override { close_engine(); }

    void open_engine(int64_t max_concurrent) {
        engine = engine_create(dir.path(), max_concurrent);
        list = engine_task_list(engine);
        list->set_driver(driver.driver());
    }
    void close_engine() {
        if (!engine) return;
        driver.release_all();
        engine_destroy(engine);
        engine = nullptr;
        EXPECT_TRUE(wait_for([&] { return list->live_threads() == 0; }));
    }

    std::shared_ptr<TaskEntry> entry(int32_t id) const {
        for (const auto& e : list->snapshot().entries) {
            if (e->id == id) return e;
        }
        return nullptr;
    }
    int32_t state(int32_t id) const { return entry(id)->state; }
    bool settled_as(int32_t id, int32_t wanted) const {
        return wait_for([&] { return state(id) == wanted && !entry(id)->thread_live; });
    }
    std::string url(int n) const { return "http://example.test/file" + std::to_string(n) + ".bin"; }

    test::TempDir dir;
    test::PlaceholderDriver driver;
    Engine* engine = nullptr;
    std::shared_ptr<TaskList> list;
};

TEST_F(EngineTest, IdsCountUpInOrderAndAreNeverReused) {
    EXPECT_EQ(engine_add(engine, url(1), 8, ""), 1);
    EXPECT_EQ(engine_add_json(engine, "{\"url\":\"" + url(2) + "\"}"), 2);
    EXPECT_EQ(engine_add(engine, url(3), 8, ""), 3);
    engine_cancel(engine, 2);
    EXPECT_EQ(engine_add(engine, url(4), 8, ""), 4);

    EXPECT_EQ(engine_add(engine, "", 8, ""), -1);
    EXPECT_EQ(engine_add(engine, "   ", 8, ""), -1);
    EXPECT_EQ(engine_add_json(engine, "[1]"), -1);
    EXPECT_EQ(engine_add_json(engine, "{\"connections\":4}"), -1);
    EXPECT_EQ(engine_add_json(engine, "not json"), -1);
    EXPECT_EQ(engine_add(engine, url(5), 8, ""), 5);
}

// A URL that does not parse is refused when it is added, not by the task's first request.
TEST_F(EngineTest, AUrlThatDoesNotParseIsRefusedAtAdd) {
    for (const char* bad :
         {"not a url", "http://", "http://host:99999/f", "gopher://host/f", "file:///etc/passwd"}) {
        EXPECT_EQ(engine_add(engine, bad, 8, ""), -1) << bad;
        EXPECT_EQ(engine_add_json(engine, std::string("{\"url\":\"") + bad + "\"}"), -1) << bad;
    }
    EXPECT_TRUE(list->snapshot().entries.empty());
    EXPECT_EQ(engine_add(engine, "ftp://host/f.bin", 8, ""), 1);
}

TEST_F(EngineTest, RunsAtMostMaxConcurrentAndStartsTheNextWhenOneEnds) {
    for (int n = 1; n <= 5; ++n)
        ASSERT_EQ(engine_add(engine, url(n), 8, ""), n);
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 3; }));
    std::vector<std::string> first = driver.started(); // threads start in any order
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{url(1), url(2), url(3)}));
    EXPECT_EQ(state(1), kRunning);
    EXPECT_EQ(state(4), kQueued);
    EXPECT_EQ(state(5), kQueued);

    driver.release(url(2));
    ASSERT_TRUE(settled_as(2, kDone));
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 4; }));
    EXPECT_EQ(driver.started().back(), url(4));
    EXPECT_EQ(state(5), kQueued);
    EXPECT_EQ(list->running_count(), 3);

    driver.release(url(1), "error: write failed");
    ASSERT_TRUE(settled_as(1, kError));
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 5; }));
    EXPECT_EQ(entry(1)->task->progress.status(), "error: write failed");
}

TEST_F(EngineTest, PausedQueuedTaskWaitsAndResumedOlderTaskRunsFirst) {
    engine_set_options(engine, 1, 0, "");
    for (int n = 1; n <= 3; ++n)
        engine_add(engine, url(n), 8, "");
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 1; }));

    engine_pause(engine, 2);
    EXPECT_EQ(state(2), kPaused);
    EXPECT_EQ(entry(2)->task->progress.status(), "paused");
    EXPECT_FALSE(entry(2)->thread_live);

    engine_resume(engine, 2);
    EXPECT_EQ(state(2), kQueued);
    EXPECT_EQ(entry(2)->task->progress.status(), "queued");

    driver.release(url(1));
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 2; }));
    EXPECT_EQ(driver.started()[1], url(2));
    driver.release(url(2));
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 3; }));
    EXPECT_EQ(driver.started()[2], url(3));
}

TEST_F(EngineTest, PausingARunningTaskStopsItsDriverAndResumeRunsItAgain) {
    int32_t id = engine_add(engine, url(1), 8, "");
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 1; }));
    engine_pause(engine, id);
    ASSERT_TRUE(settled_as(id, kPaused));
    EXPECT_EQ(entry(id)->task->progress.status(), "paused");
    EXPECT_EQ(list->running_count(), 0);

    engine_resume(engine, id);
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 2; }));
    driver.release(url(1));
    EXPECT_TRUE(settled_as(id, kDone));
}

// Retry runs a settled task again, done ones included; resume leaves a done task alone. A done
// task lets go of its path while it is done and takes it back for the new run.
TEST_F(EngineTest, RetryRunsADoneOrFailedTaskAgain) {
    int32_t id = engine_add(engine, url(1), 8, "");
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 1; }));
    driver.release(url(1));
    ASSERT_TRUE(settled_as(id, kDone));
    engine->resume(id);
    EXPECT_EQ(state(id), kDone);

    engine->retry(id);
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 2; }));
    EXPECT_EQ(entry(id)->task->progress.output_path(), dir.file("file1.bin"));
    int32_t other = engine_add_json(engine, "{\"url\":\"" + url(2) + "\",\"filename\":\"file1.bin\"}");
    EXPECT_EQ(entry(other)->task->progress.output_path(), dir.file("file1 (1).bin"))
        << "the retried run holds the path";
    driver.release(url(1), "error: http 500");
    ASSERT_TRUE(settled_as(id, kError));
    engine->retry(id);
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 4; }));
}

// What a front end reads: typed states, the list's texts, sizes and segments, and the same
// values the list document shows.
TEST_F(EngineTest, SnapshotsAreTypedAndTheDocumentIsTheirJson) {
    StartOptions options;
    options.url = "http://ann:s3cret@example.test/a.bin";
    int32_t running = engine->add(options).id;
    int32_t paused = engine_add(engine, url(2), 4, "");
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 2; }));
    engine_pause(engine, paused);
    ASSERT_TRUE(settled_as(paused, kPaused));
    entry(running)->task->progress.total = 100;
    ListSnapshot snapshot = engine->snapshot();
    ASSERT_EQ(snapshot.tasks.size(), 2u);
    const TaskSnapshot& a = snapshot.tasks[0];
    EXPECT_EQ(a.id, running);
    EXPECT_EQ(a.state, kRunning);
    EXPECT_EQ(a.status, "downloading");
    EXPECT_EQ(a.name, "a.bin");
    EXPECT_EQ(a.url, "http://ann:***@example.test/a.bin");
    EXPECT_EQ(a.total, 100u);
    EXPECT_EQ(a.connections, 8u);
    ASSERT_EQ(a.segments.size(), 1u);
    EXPECT_EQ(a.segments[0].end, 100u) << "capped at the total";
    EXPECT_EQ(snapshot.tasks[1].state, kPaused);
    EXPECT_EQ(snapshot.tasks[1].connections, 4u);
    ASSERT_TRUE(snapshot.current);
    EXPECT_EQ(snapshot.current->task.id, paused) << "the task started last";
    EXPECT_EQ(snapshot.current->live_status, "paused");
    EXPECT_EQ(to_json(snapshot).find("s3cret"), std::string::npos);
    EXPECT_NE(to_json(snapshot).find(to_json(a)), std::string::npos);

    EXPECT_EQ(engine->add(StartOptions{}).error, AddError::kEmptyUrl);
    options.url = "gopher://h/f";
    EXPECT_EQ(engine->add(options).error, AddError::kInvalidUrl);
}

TEST_F(EngineTest, CancelKeepsDoneTasksAndDeletesThePartialFilesOfOthers) {
    driver.write_files_for(url(1));
    driver.write_files_for(url(2));
    int32_t done = engine_add(engine, url(1), 8, "");
    int32_t paused = engine_add(engine, url(2), 8, "");
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 2; }));
    driver.release(url(1));
    ASSERT_TRUE(settled_as(done, kDone));
    engine_pause(engine, paused);
    ASSERT_TRUE(settled_as(paused, kPaused));

    Task& finished = *entry(done)->task;
    Task& partial = *entry(paused)->task;
    ASSERT_TRUE(test::file_exists(finished.progress.output_path()));
    ASSERT_TRUE(test::file_exists(partial.progress.output_path()));
    ASSERT_TRUE(test::file_exists(partial.progress.sidecar_path()));

    engine_cancel(engine, done);
    EXPECT_EQ(state(done), kDone);
    EXPECT_TRUE(test::file_exists(finished.progress.output_path()));

    engine_cancel(engine, paused);
    EXPECT_EQ(state(paused), kCanceled);
    EXPECT_EQ(partial.progress.status(), "canceled");
    EXPECT_FALSE(test::file_exists(partial.progress.output_path()));
    EXPECT_FALSE(test::file_exists(partial.progress.sidecar_path()));
}

TEST_F(EngineTest, CancelWhileRunningStaysCanceledAndCannotStartASecondThread) {
    driver.ignore_stop_for(url(1)); // a driver slow to notice the stop flag
    int32_t id = engine_add(engine, url(1), 8, "");
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 1; }));
    engine_cancel(engine, id);
    EXPECT_EQ(state(id), kCanceled);
    engine_resume(engine, id); // its thread still runs: refused
    EXPECT_EQ(state(id), kCanceled);

    driver.release(url(1)); // the run ends "done", after the files were deleted
    ASSERT_TRUE(settled_as(id, kCanceled));
    EXPECT_EQ(entry(id)->task->progress.status(), "canceled");
    EXPECT_EQ(driver.started_count(), 1u);

    engine_resume(engine, id);
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 2; }));
}

TEST_F(EngineTest, ARunThatFinishedAsAPauseCameStaysDone) {
    driver.ignore_stop_for(url(1)); // the last byte arrives before the driver sees the flag
    int32_t id = engine_add(engine, url(1), 8, "");
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 1; }));
    engine_pause(engine, id);
    driver.release(url(1));
    ASSERT_TRUE(settled_as(id, kDone));
    EXPECT_EQ(entry(id)->task->progress.status(), "done");
}

// With tasks in every state an id can be in, operations on ids that name none of them change
// nothing: no task is paused, resumed or canceled in their place.
TEST_F(EngineTest, UnknownIdsAreIgnored) {
    engine_set_options(engine, 1, 0, "");
    const int32_t running = engine_add(engine, url(1), 8, "");
    const int32_t queued = engine_add(engine, url(2), 8, "");
    const int32_t paused = engine_add(engine, url(3), 8, "");
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 1; }));
    engine_pause(engine, paused);
    ASSERT_EQ(state(paused), kPaused);

    for (int32_t unknown : {0, -1, 4, 42}) {
        engine_pause(engine, unknown);
        engine_resume(engine, unknown);
        engine_cancel(engine, unknown);
    }
    engine_pause(nullptr, running);
    engine_cancel(nullptr, running);
    EXPECT_EQ(engine_add(nullptr, url(9), 8, ""), -1);

    EXPECT_EQ(state(running), kRunning);
    EXPECT_FALSE(entry(running)->task->control.stop);
    EXPECT_EQ(state(queued), kQueued);
    EXPECT_EQ(state(paused), kPaused);
    EXPECT_EQ(list->snapshot().entries.size(), 3u);
}

TEST_F(EngineTest, ConnectionCountsMapToTheAllowedSet) {
    struct Case {
        int64_t given;
        uint64_t expected;
    } cases[] = {{6, 8}, {12, 12}, {0, 8}, {-3, 8}, {1, 1}, {32, 32}, {33, 8}};
    for (const auto& c : cases) {
        int32_t id = engine_add(engine, url(static_cast<int>(c.given)), c.given, "");
        EXPECT_EQ(entry(id)->task->request.connections, c.expected) << c.given;
    }
}

TEST_F(EngineTest, TasksGetTheEngineProxyAndLimitUnlessTheyCarryTheirOwn) {
    engine_set_options(engine, 0, 4096, "socks5h://proxy.test:1080");
    int32_t plain = engine_add(engine, url(1), 8, "");
    int32_t own = engine_add(engine, url(2), 8, "http://own.test:3128");
    EXPECT_EQ(entry(plain)->task->request.proxy.host, "proxy.test");
    EXPECT_EQ(entry(plain)->task->request.proxy.kind, kProxySocks5Remote);
    EXPECT_EQ(entry(plain)->task->control.bandwidth_limit, 4096);
    EXPECT_EQ(entry(own)->task->request.proxy.host, "own.test");

    engine_set_options(engine, 0, -1, "not a proxy"); // clears the limit, keeps the proxy
    int32_t later = engine_add(engine, url(3), 8, "");
    EXPECT_EQ(entry(later)->task->request.proxy.host, "proxy.test");
    EXPECT_EQ(entry(later)->task->control.bandwidth_limit, 0);

    engine_set_options(engine, 0, 0, ""); // an empty proxy text means none
    EXPECT_EQ(entry(engine_add(engine, url(4), 8, ""))->task->request.proxy.kind, kProxyNone);
    // A start request from the control API gets the engine's proxy like any other task.
    engine_set_options(engine, 0, 0, "socks5h://proxy.test:1080");
    EXPECT_EQ(entry(engine_add_json(engine, "{\"url\":\"" + url(5) + "\"}"))->task->request.proxy.host,
              "proxy.test");
}

// The system's proxy is asked for each URL, and only when the task has no proxy of its own and
// no custom proxy is set.
TEST_F(EngineTest, TheSystemProxyIsAskedPerUrl) {
    std::vector<std::string> asked;
    engine->set_system_proxy_resolver([&asked](const std::string& u) {
        asked.push_back(u);
        ProxySpec spec;
        if (u.find("file2") != std::string::npos) parse_proxy_url("http://sys.test:3128", spec);
        return spec;
    });
    engine_add(engine, url(1), 8, "");
    EXPECT_TRUE(asked.empty()); // the system proxy is off
    engine_set_use_system_proxy(engine, true);
    const int32_t direct = engine_add(engine, url(1), 8, "");
    const int32_t proxied = engine_add_json(engine, "{\"url\":\"" + url(2) + "\"}");
    const int32_t own = engine_add(engine, url(3), 8, "socks5://own.test:1080");
    EXPECT_EQ(asked, (std::vector<std::string>{url(1), url(2)}));
    EXPECT_EQ(entry(direct)->task->request.proxy.kind, kProxyNone);
    EXPECT_EQ(entry(proxied)->task->request.proxy.host, "sys.test");
    EXPECT_EQ(entry(own)->task->request.proxy.host, "own.test");
    engine_set_options(engine, 0, 0, "socks5h://custom.test:1080"); // a custom proxy wins
    EXPECT_EQ(entry(engine_add(engine, url(2), 8, ""))->task->request.proxy.host, "custom.test");
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(EngineTest, JsonAddCarriesMaxConcurrentAndTheFolderApplies) {
    test::TempDir other;
    engine_set_download_dir(engine, other.path() + "/sub/dir");
    engine_set_download_dir(engine, ""); // ignored
    int32_t id = engine_add_json(engine, "{\"url\":\"" + url(1) + "\",\"maxConcurrent\":5}");
    EXPECT_EQ(list->max_concurrent(), 5);
    EXPECT_EQ(entry(id)->task->progress.output_path(), other.path() + "/sub/dir/file1.bin");
    EXPECT_TRUE(test::file_exists(other.path() + "/sub/dir"));
}

TEST_F(EngineTest, AnExistingFileIsNeverOverwrittenByANewTask) {
    test::write_file(dir.file("file1.bin"), "the user's own bytes");
    int32_t id = engine_add(engine, url(1), 8, "");
    EXPECT_EQ(entry(id)->task->progress.output_path(), dir.file("file1 (1).bin"));
    EXPECT_EQ(entry(id)->task->progress.name(), "file1 (1).bin");
    EXPECT_EQ(test::read_file(dir.file("file1.bin")), "the user's own bytes");
}

// What an unfinished run of ours left is ours to continue or write over; a user's own file never
// is. A run killed before its first answer leaves an empty file; one killed later without a
// sidecar (a single stream) leaves a file marked with the URL it came from, a mark that goes
// when a download is done.
TEST_F(EngineTest, FilesOurRunsLeftAreTakenAgainInsteadOfMultiplied) {
    test::write_file(dir.file("file1.bin"), "");
    EXPECT_EQ(entry(engine_add(engine, url(1), 8, ""))->task->progress.name(), "file1.bin");

    test::write_file(dir.file("file2.bin"), "left by an unfinished run");
    {
        const int fd = ::open(dir.file("file2.bin").c_str(), O_RDWR);
        mark_as_ours(fd, url(2));
        ::close(fd);
    }
    if (!marked_as_ours(dir.file("file2.bin"), url(2))) GTEST_SKIP() << "no user attributes here";
    EXPECT_EQ(entry(engine_add(engine, url(2), 8, ""))->task->progress.name(), "file2.bin");

    // Marked for another URL, or not at all: the user's.
    test::write_file(dir.file("file3.bin"), "someone else's");
    {
        const int fd = ::open(dir.file("file3.bin").c_str(), O_RDWR);
        mark_as_ours(fd, url(2));
        ::close(fd);
    }
    EXPECT_EQ(entry(engine_add(engine, url(3), 8, ""))->task->progress.name(), "file3 (1).bin");
}

// Passed-on headers go out in the order given, repeated names included.
TEST_F(EngineTest, HeadersKeepTheirOrderAndRepeats) {
    int32_t id = engine_add_json(engine, "{\"url\":\"" + url(1) +
                                             "\",\"headers\":{\"X-B\":\"1\",\"X-A\":\"2\",\"X-B\":\"3\"}}");
    ASSERT_GT(id, 0);
    EXPECT_EQ(entry(id)->task->request.headers, (HeaderList{{"X-B", "1"}, {"X-A", "2"}, {"X-B", "3"}}));
}

TEST_F(EngineTest, DestroyPausesEveryTaskWhoeverAddedIt) {
    int32_t id = engine_add(engine, url(1), 8, "");
    // The control server adds the browser's downloads straight to the engine's list.
    StartOptions options;
    options.url = url(2);
    int32_t direct = list->add(create_task(options, dir.path()));
    ASSERT_TRUE(wait_for([&] { return driver.started_count() == 2; }));
    auto task = entry(id)->task;
    auto direct_task = entry(direct)->task;
    engine_destroy(engine); // the placeholder run ends "paused" once the stop flag is set
    engine = nullptr;
    EXPECT_EQ(task->progress.status(), "paused");
    EXPECT_EQ(direct_task->progress.status(), "paused");
    EXPECT_TRUE(wait_for([&] { return list->live_threads() == 0; }));
    EXPECT_EQ(list->add(std::make_shared<Task>()), -1); // closed
}

TEST(EngineDocuments, IdleWithoutAnEngineAndBeforeAnyTaskRan) {
    char* text = engine_list_document(nullptr);
    EXPECT_STREQ(text, "{\"status\":\"idle\",\"tasks\":[]}");
    engine_release_text(text);
    engine_release_text(nullptr);

    test::TempDir dir;
    Engine* engine = engine_create(dir.path(), 3);
    text = engine_list_document(engine);
    EXPECT_STREQ(text, "{\"status\":\"idle\",\"tasks\":[]}");
    engine_release_text(text);
    engine_destroy(engine);
    EXPECT_STREQ(engine_version(), "TWK 0.2 (in-process core)");
}

class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    test::TempDir home;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(EnvironmentTest, DefaultDownloadFolderFollowsTheUserDirsFile) {
    EXPECT_EQ(default_download_dir(), home.path() + "/Downloads");

    std::filesystem::create_directories(home.file(".config"));
    test::write_file(home.file(".config/user-dirs.dirs"),
                     "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    EXPECT_EQ(default_download_dir(), home.path() + "/Fetched");

    test::TempDir config;
    test::write_file(config.file("user-dirs.dirs"), "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n");
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    EXPECT_EQ(default_download_dir(), "/srv/incoming");

    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(default_download_dir(), "downloads");
}

TEST_F(EnvironmentTest, ApplicationWrappersReportTheEngineState) {
    StartDownloadResult result = start_download("http://example.test/a.bin", 4, 0);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "engine not running");
    std::string document;
    EXPECT_FALSE(application_list_document(document));

    start_engine();
    EXPECT_TRUE(engine_running());
    result = start_download("", 4, 0);
    EXPECT_EQ(result.error, "invalid URL");
    result = start_download("http://example.test/a.bin", 6, 2);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.connections, 6);
    ASSERT_TRUE(application_list_document(document));
    EXPECT_NE(document.find("\"url\":\"http://example.test/a.bin\""), std::string::npos);
    EXPECT_TRUE(test::file_exists(home.file("Downloads")));

    stop_engine();
    EXPECT_FALSE(engine_running());
}

// Start now runs a waiting task beside the running ones without raising the count: the next
// queued task still waits for a free place.
TEST_F(EngineTest, StartNowRunsAWaitingTaskBeyondTheCount) {
    engine->set_max_concurrent(1);
    for (int n = 1; n <= 4; ++n)
        ASSERT_EQ(engine_add(engine, url(n), 8, ""), n);
    ASSERT_TRUE(wait_for([&] { return state(1) == kRunning; }));
    engine->pause(4);
    ASSERT_EQ(state(4), kPaused);

    EXPECT_TRUE(engine->start_now(3)); // queued
    EXPECT_TRUE(engine->start_now(4)); // paused: queued again first
    EXPECT_TRUE(wait_for([&] { return state(3) == kRunning && state(4) == kRunning; }));
    EXPECT_EQ(state(2), kQueued);
    EXPECT_FALSE(engine->start_now(1));  // running
    EXPECT_FALSE(engine->start_now(99)); // unknown

    // Three run; only when they are down to none does the one place go to task 2.
    driver.release(url(1));
    driver.release(url(3));
    ASSERT_TRUE(settled_as(1, kDone));
    ASSERT_TRUE(settled_as(3, kDone));
    EXPECT_EQ(state(2), kQueued);
    EXPECT_FALSE(engine->start_now(1)); // done
    driver.release(url(4));
    // Running in the list comes a moment before its driver has begun.
    EXPECT_TRUE(wait_for([&] { return state(2) == kRunning && driver.started().size() == 4; }));
    // 1, 3 and 4 run together, so their threads may begin in any order; 2 begins last.
    std::vector<std::string> started = driver.started();
    ASSERT_EQ(started.size(), 4u);
    std::sort(started.begin(), started.begin() + 3);
    EXPECT_EQ(started, (std::vector<std::string>{url(1), url(3), url(4), url(2)}));
}

// The queue order is the list's order among waiting tasks; it decides what starts next and
// comes back from the journal.
TEST_F(EngineTest, QueueOrderDecidesWhatStartsNextAndSurvivesARestart) {
    close_engine(); // the fixture's driver is released for good; this test has its own
    test::PlaceholderDriver driver;
    const std::string journal = dir.file("tasks.json");
    const auto order = [&] {
        std::vector<int32_t> ids;
        for (const auto& e : list->snapshot().entries)
            ids.push_back(e->id);
        return ids;
    };
    engine = engine_create(dir.path(), 1);
    ASSERT_TRUE(engine_set_journal(engine, journal));
    list = engine_task_list(engine);
    list->set_driver(driver.driver());
    for (int n = 1; n <= 5; ++n)
        ASSERT_EQ(engine_add(engine, url(n), 8, ""), n);
    ASSERT_TRUE(wait_for([&] { return state(1) == kRunning; }));
    engine->pause(3); // paused tasks wait too and take part in the order

    struct Case {
        int32_t id;
        QueueMove how;
        bool moved;
        std::vector<int32_t> after;
    };
    const Case cases[] = {
        {5, QueueMove::kTop, true, {1, 5, 2, 3, 4}}, // the running task is passed over
        {5, QueueMove::kTop, false, {1, 5, 2, 3, 4}},   {5, QueueMove::kUp, false, {1, 5, 2, 3, 4}},
        {2, QueueMove::kDown, true, {1, 5, 3, 2, 4}},   {4, QueueMove::kUp, true, {1, 5, 3, 4, 2}},
        {5, QueueMove::kBottom, true, {1, 3, 4, 2, 5}}, {5, QueueMove::kDown, false, {1, 3, 4, 2, 5}},
        {1, QueueMove::kDown, false, {1, 3, 4, 2, 5}}, // running: not in the queue
        {9, QueueMove::kUp, false, {1, 3, 4, 2, 5}},    {2, QueueMove::kTop, true, {1, 2, 3, 4, 5}},
        {4, QueueMove::kTop, true, {1, 4, 2, 3, 5}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine->move(c.id, c.how), c.moved) << c.id;
        EXPECT_EQ(order(), c.after) << c.id;
    }
    // Task 3 is paused: the next queued one in the order, 4, takes the free place.
    driver.release(url(1));
    EXPECT_TRUE(wait_for([&] { return state(4) == kRunning; }));
    EXPECT_EQ(state(2), kQueued);
    EXPECT_TRUE(engine->move(5, QueueMove::kTop)); // before the first waiting one
    EXPECT_EQ(order(), (std::vector<int32_t>{1, 4, 5, 2, 3}));

    driver.release_all();
    engine_destroy(engine);
    engine = engine_create(dir.path(), 1);
    ASSERT_TRUE(engine_set_journal(engine, journal));
    list = engine_task_list(engine);
    EXPECT_EQ(order(), (std::vector<int32_t>{1, 4, 5, 2, 3}));
    engine_destroy(engine);
    engine = nullptr;
}

} // namespace
} // namespace twk
