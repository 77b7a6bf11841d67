#include "std/src/driver/node_runtime.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "core/src/log.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::driver {

namespace {

// Storage writes run one at a time; a second thread keeps one slow disk from holding up any
// other blocking job.
constexpr std::size_t kBlockingThreads = 2;

}  // namespace

// Destroyed in reverse order: the kept objects, then the io_context with every task still on
// it, then the pool, which finishes the jobs it has begun.
struct AsioNodeRuntime::Impl {
    asio::thread_pool pool{kBlockingThreads};
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::shared_ptr<void>> kept;
    std::thread thread;
};

namespace {

void run_node_thread(std::shared_ptr<AsioNodeRuntime::Impl> impl) {
    for (;;) {
        try {
            impl->io.run();
            return;
        } catch (const std::exception& e) {
            // A task that lets an exception escape ends alone; the others go on.
            VORLANE_LOG(kDriverTarget, Error, "node runtime task failed: {}", e.what());
        } catch (...) {
            VORLANE_LOG(kDriverTarget, Error, "node runtime task failed");
        }
    }
}

}  // namespace

std::expected<std::unique_ptr<AsioNodeRuntime>, std::string> AsioNodeRuntime::build() {
    try {
        auto impl = std::make_shared<Impl>();
        impl->thread = std::thread(run_node_thread, impl);
        // Named from here, so the name is in place once start returns.
        const std::string name(kNodeThreadName);
        pthread_setname_np(impl->thread.native_handle(), name.c_str());
        return std::unique_ptr<AsioNodeRuntime>(new AsioNodeRuntime(std::move(impl)));
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

AsioNodeRuntime::~AsioNodeRuntime() {
    impl_->work.reset();
    impl_->io.stop();
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        // The node thread holds its own share and releases the runtime when it returns.
        impl_->thread.detach();
    } else if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    impl_->kept.clear();
    impl_.reset();
}

asio::any_io_executor AsioNodeRuntime::executor() const {
    return impl_->io.get_executor();
}

SpawnBlocking AsioNodeRuntime::spawn_blocking() const {
    return [ex = impl_->pool.get_executor()](BlockingJob job) {
        asio::post(ex, [job = std::move(job)]() mutable { job(); });
    };
}

void AsioNodeRuntime::keep(std::shared_ptr<void> object) {
    impl_->kept.push_back(std::move(object));
}

}  // namespace vorlane_std::driver
