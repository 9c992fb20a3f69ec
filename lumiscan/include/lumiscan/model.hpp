// A loaded ONNX model: its bytes, the inputs and outputs it declares (read from the protobuf, as
// OpenCV does not report them) and a pool of networks, one per concurrent user (a cv::dnn::Net
// must never run on two threads at once), bounded in number and released when idle.
#pragma once

#include "lumiscan/image.hpp"

#include <opencv2/dnn.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumiscan {

// One dimension of a declared shape: a fixed size, or nullopt when symbolic or unknown.
using Dim = std::optional<std::int64_t>;

struct ValueInfo {
    std::string name;
    std::optional<std::vector<Dim>> shape;  // nullopt: the model declares no shape
};

struct ModelInfo {
    std::vector<ValueInfo> inputs;  // graph inputs that are not initializers, in order
    std::vector<ValueInfo> outputs;
};

// Reads the declared graph inputs and outputs out of ONNX model bytes.
Result<ModelInfo> parse_model_info(std::span<const std::uint8_t> onnx);

class NetPool;

class Model {
public:
    // Parses the declared interface and builds a first network to prove the runtime accepts it.
    static Result<Model> from_bytes(std::vector<std::uint8_t> bytes);
    static Result<Model> load_file(const std::filesystem::path& path);

    const ModelInfo& info() const { return info_; }
    // The same networks behind another declared interface (lets tests present interfaces that the
    // runtime itself would refuse to load).
    Model with_declared(ModelInfo info) const {
        Model m(*this);
        m.info_ = std::move(info);
        return m;
    }

    // A network for the calling thread's exclusive use until the lease ends.
    class Lease {
    public:
        Lease(NetPool* pool, std::unique_ptr<cv::dnn::Net> net);
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        cv::dnn::Net& net() { return *net_; }

    private:
        NetPool* pool_;
        std::unique_ptr<cv::dnn::Net> net_;
    };
    // Throws cv::Exception when a new network cannot be built. Waits while the limit of networks
    // is reached and all of them are in use.
    Lease lease() const;
    // Drops the idle networks and their working buffers (they hold most of the memory a run
    // needs); the next lease builds a network again from the model bytes.
    void release_idle() const;
    // At most `limit` networks exist at once (at least one); further leases wait for a free one.
    void limit_networks(std::size_t limit) const;
    // Networks that exist now, in use or idle.
    std::size_t networks() const;

private:
    ModelInfo info_;
    std::shared_ptr<NetPool> pool_;
};

}  // namespace lumiscan
