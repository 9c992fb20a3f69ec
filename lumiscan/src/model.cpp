/*
 * Reads an ONNX model's data inputs and outputs with a small protobuf parser and keeps OpenCV
 * networks built from the model bytes in a shared pool. from_bytes parses first, then builds one
 * network so that a model the runtime rejects fails at load time; that network then stays idle in
 * the pool. Callers take networks through a Lease, which hands its network back when destroyed,
 * and once the pool's limit is reached further callers wait for one to come back.
 */
#include "lumiscan/model.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <unordered_set>

namespace lumiscan {

// Networks built on demand from one copy of the model bytes; built_ counts networks leased out and
// idle alike, and the count, the idle list and the limit are guarded by mutex_.
class NetPool {
public:
    explicit NetPool(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    // An idle network, or a new one while fewer than the limit exist; otherwise waits for one to
    // come back.
    std::unique_ptr<cv::dnn::Net> take() {
        {
            std::unique_lock lk(mutex_);
            returned_.wait(lk, [&] { return !free_.empty() || built_ < limit_; });
            if (!free_.empty()) {
                auto net = std::move(free_.back());
                free_.pop_back();
                return net;
            }
            // The slot is reserved before unlocking so concurrent callers cannot overshoot the
            // limit while this one builds outside the lock.
            ++built_;
        }
        try {
            return build();
        } catch (...) {
            std::lock_guard lk(mutex_);
            --built_;
            returned_.notify_one();
            throw;
        }
    }
    void give_back(std::unique_ptr<cv::dnn::Net> net) {
        std::lock_guard lk(mutex_);
        free_.push_back(std::move(net));
        returned_.notify_one();
    }
    // Drops the idle networks with their working buffers; networks in use stay.
    void release_idle() {
        // The idle networks are moved out under the lock and destroyed after it is released, when
        // this vector goes out of scope.
        std::vector<std::unique_ptr<cv::dnn::Net>> idle;
        {
            std::lock_guard lk(mutex_);
            idle.swap(free_);
            built_ -= idle.size();
            returned_.notify_all();
        }
    }
    void set_limit(std::size_t limit) {
        std::lock_guard lk(mutex_);
        // A limit of zero is raised to one so take can make progress; lowering the limit destroys
        // nothing and only stops new builds until built_ drops below it.
        limit_ = std::max<std::size_t>(limit, 1);
        returned_.notify_all();
    }
    std::size_t networks() {
        std::lock_guard lk(mutex_);
        return built_;
    }
    // Parses the ONNX bytes from memory on each call and pins the network to OpenCV's own backend
    // on the CPU.
    std::unique_ptr<cv::dnn::Net> build() const {
        auto net = std::make_unique<cv::dnn::Net>(
            cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
        net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        return net;
    }

private:
    const std::vector<std::uint8_t> bytes_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<cv::dnn::Net>> free_;
    std::size_t built_ = 0;  // networks in use and idle
    std::size_t limit_ = SIZE_MAX;
};

Model::Lease::Lease(NetPool* pool, std::unique_ptr<cv::dnn::Net> net) : pool_(pool), net_(std::move(net)) {}
Model::Lease::~Lease() {
    if (net_) pool_->give_back(std::move(net_));
}

Model::Lease Model::lease() const { return Lease(pool_.get(), pool_->take()); }
void Model::release_idle() const { pool_->release_idle(); }
void Model::limit_networks(std::size_t limit) const { pool_->set_limit(limit); }
std::size_t Model::networks() const { return pool_->networks(); }

Result<Model> Model::from_bytes(std::vector<std::uint8_t> bytes) {
    auto info = parse_model_info(bytes);
    if (!info) return err(std::move(info).error());
    Model m;
    m.info_ = std::move(info).value();
    m.pool_ = std::make_shared<NetPool>(std::move(bytes));
    // Only OpenCV exceptions become an error result; anything else thrown while building
    // propagates to the caller.
    try {
        (void)m.lease();  // the runtime must accept the model; the network stays idle in the pool
    } catch (const cv::Exception& e) {
        return err(std::string(e.what()));
    }
    return m;
}

Result<Model> Model::load_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("cannot open " + path.string());
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return err("cannot read " + path.string());
    return from_bytes(std::move(bytes));
}

// ---- a minimal protobuf reader for the few ONNX fields needed --------------------------------

namespace {

// Cursor over protobuf wire-format bytes in [p, end); failed is sticky, so once it is set more()
// and next() end every loop reading from this reader.
struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    bool failed = false;

    bool more() const { return !failed && p < end; }

    // Base-128 varint, low seven bits first, at most ten bytes: 0x96 0x01 gives 0x16 | 1 << 7 =
    // 150. Running out of bytes, or ten bytes without one below 0x80, sets failed and yields 0.
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p >= end) break;
            const std::uint8_t b = *p++;
            v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        failed = true;
        return 0;
    }
    // Next field: number and wire type; false at the end or on malformed input.
    bool next(std::uint32_t& field, std::uint32_t& wire) {
        if (!more()) return false;
        const auto key = varint();
        if (failed) return false;
        // The key packs field << 3 | wire type; key 58, for example, is field 7 with wire type 2,
        // a length-delimited field.
        field = static_cast<std::uint32_t>(key >> 3);
        wire = static_cast<std::uint32_t>(key & 7);
        return true;
    }
    // Splits off a length-delimited field as its own reader and moves past it; a length beyond the
    // remaining bytes marks both this reader and the returned empty one as failed.
    Reader sub() {
        const auto len = varint();
        if (failed || len > std::uint64_t(end - p)) {
            failed = true;
            return Reader{end, end, true};
        }
        Reader r{p, p + len};
        p += len;
        return r;
    }
    std::string string() {
        auto r = sub();
        return failed ? std::string() : std::string(reinterpret_cast<const char*>(r.p), r.end - r.p);
    }
    void skip(std::uint32_t wire) {
        switch (wire) {
            case 0: varint(); break;
            case 1: advance(8); break;
            case 2: sub(); break;
            case 5: advance(4); break;
            default: failed = true;  // groups are not used by ONNX
        }
    }
    void advance(std::size_t n) {
        if (std::size_t(end - p) < n)
            failed = true;
        else
            p += n;
    }
};

// Reads a TensorShapeProto: each dim (field 1) adds one entry, known when it carries dim_value
// (field 1) and unknown with dim_param (field 2) or neither, the later of the two winning. Errors
// set the caller's flag; the dims read so far are still returned.
std::vector<Dim> parse_shape(Reader r, bool& failed) {
    std::vector<Dim> dims;
    std::uint32_t f, w;
    while (r.next(f, w)) {
        if (f == 1 && w == 2) {
            auto d = r.sub();
            Dim dim;
            std::uint32_t df, dw;
            while (d.next(df, dw)) {
                if (df == 1 && dw == 0)
                    dim = static_cast<std::int64_t>(d.varint());
                else if (df == 2 && dw == 2) {
                    d.string();
                    dim.reset();
                } else
                    d.skip(dw);
            }
            if (d.failed) failed = true;
            dims.push_back(dim);
        } else {
            r.skip(w);
        }
    }
    if (r.failed) failed = true;
    return dims;
}

// Reads a ValueInfoProto: name (field 1) and, through type (field 2) and its tensor_type (field
// 1), the shape (field 2); a value without a shape leaves it unset, which callers treat as
// unknown.
ValueInfo parse_value_info(Reader r, bool& failed) {
    ValueInfo v;
    std::uint32_t f, w;
    while (r.next(f, w)) {
        if (f == 1 && w == 2) {
            v.name = r.string();
        } else if (f == 2 && w == 2) {  // TypeProto
            auto t = r.sub();
            std::uint32_t tf, tw;
            while (t.next(tf, tw)) {
                if (tf == 1 && tw == 2) {  // tensor_type
                    auto tt = t.sub();
                    std::uint32_t sf, sw;
                    while (tt.next(sf, sw)) {
                        if (sf == 2 && sw == 2)
                            v.shape = parse_shape(tt.sub(), failed);
                        else
                            tt.skip(sw);
                    }
                    if (tt.failed) failed = true;
                } else {
                    t.skip(tw);
                }
            }
            if (t.failed) failed = true;
        } else {
            r.skip(w);
        }
    }
    if (r.failed) failed = true;
    return v;
}

std::string tensor_name(Reader r) {
    std::string name;
    std::uint32_t f, w;
    while (r.next(f, w)) {
        if (f == 8 && w == 2)
            name = r.string();
        else
            r.skip(w);
    }
    return name;
}

}  // namespace

Result<ModelInfo> parse_model_info(std::span<const std::uint8_t> onnx) {
    Reader model{onnx.data(), onnx.data() + onnx.size()};
    std::uint32_t f, w;
    std::optional<Reader> graph;
    while (model.next(f, w)) {
        // ModelProto field 7 is the graph; only the first one is kept.
        if (f == 7 && w == 2 && !graph)
            graph = model.sub();
        else
            model.skip(w);
    }
    if (model.failed) return err("model file is not a valid ONNX model");
    if (!graph) return err("model file has no graph");
    bool failed = false;
    std::vector<ValueInfo> inputs, outputs;
    std::unordered_set<std::string> initializers;
    Reader g = *graph;
    while (g.next(f, w)) {
        if (f == 11 && w == 2)
            inputs.push_back(parse_value_info(g.sub(), failed));
        else if (f == 12 && w == 2)
            outputs.push_back(parse_value_info(g.sub(), failed));
        else if (f == 5 && w == 2)
            initializers.insert(tensor_name(g.sub()));
        else
            g.skip(w);
    }
    if (failed || g.failed) return err("model file is not a valid ONNX model");
    ModelInfo info;
    // Graph inputs that also have an initializer are weights, not data: inputs image and w with an
    // initializer w leave only image.
    for (auto& in : inputs)
        if (!initializers.contains(in.name)) info.inputs.push_back(std::move(in));
    info.outputs = std::move(outputs);
    return info;
}

}  // namespace lumiscan
