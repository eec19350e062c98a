#include "products/web-installer/SevenZip/FolderDecoder.h"

#include <algorithm>
#include <array>
#include <string>

#include "products/web-installer/SevenZip/Bcj2Source.h"
#include "products/web-installer/SevenZip/ByteOrder.h"
#include "products/web-installer/SevenZip/CoderMethods.h"
#include "products/web-installer/SevenZip/LzmaSource.h"
#include "products/web-installer/SevenZip/PackSource.h"
#include "products/web-installer/SevenZip/RiscvSource.h"
#include "products/web-installer/SevenZip/ThreadedSource.h"

namespace sevenzip {
namespace {

constexpr uint32_t kUnbound = UINT32_MAX;
// Below this a stream decodes in less time than a thread takes to start.
constexpr uint64_t kThreadedMinimum = 1u << 20;

// One folder's coders and how their streams meet. Every coder has one output, so a coder's
// output index is the coder's own index.
class FolderLayout {
public:
    FolderLayout(const StreamsInfo& streams, const FolderInfo& folder) : mStreams(streams), mFolder(folder) {
        uint32_t inputs = 0;
        for (uint32_t c = 0; c < folder.coderCount; ++c) {
            mFirstInput.push_back(inputs);
            inputs += coder(c).inStreams;
        }
        mBoundOutput.assign(inputs, kUnbound);
        for (uint32_t b = 0; b < folder.bindPairCount; ++b) {
            const BindPair& pair = streams.bindPairs[folder.firstBindPair + b];
            mBoundOutput[pair.inIndex] = pair.outIndex;
        }
    }

    uint32_t coderCount() const { return mFolder.coderCount; }
    const CoderInfo& coder(uint32_t index) const { return mStreams.coders[mFolder.firstCoder + index]; }
    const uint8_t* properties(uint32_t index) const {
        return mStreams.properties.data() + coder(index).propertiesOffset;
    }
    uint32_t firstInput(uint32_t index) const { return mFirstInput[index]; }
    // The coder whose output feeds this input, or kUnbound for a packed stream.
    uint32_t boundOutput(uint32_t input) const { return mBoundOutput[input]; }
    uint64_t unpackSize(uint32_t coderIndex) const {
        return mStreams.unpackSizes[mFolder.firstUnpackSize + coderIndex];
    }
    uint32_t root() const { return mFolder.mainOutStream; }

    // The packed stream (an index among all of them) that feeds this unbound input.
    uint32_t packedStreamOf(uint32_t input) const {
        for (uint32_t k = 0; k < mFolder.packedStreamCount; ++k) {
            if (mStreams.packedInStreams[mFolder.firstPackedStream + k] == input) return mFolder.firstPackedStream + k;
        }
        return kUnbound;
    }

    // The size of the stream that feeds this input.
    uint64_t inputSize(uint32_t input) const {
        const uint32_t source = boundOutput(input);
        if (source != kUnbound) return unpackSize(source);
        const uint32_t packed = packedStreamOf(input);
        return packed == kUnbound ? 0 : mStreams.packSizes[packed];
    }

    // The coders from the root down, each before the coders feeding it; empty when they do
    // not form one tree.
    std::vector<uint32_t> topDownOrder() const {
        std::vector<uint32_t> order;
        std::vector<bool> seen(mFolder.coderCount, false);
        std::vector<uint32_t> pending = {root()};
        while (!pending.empty()) {
            const uint32_t c = pending.back();
            pending.pop_back();
            if (seen[c]) return {};
            seen[c] = true;
            order.push_back(c);
            for (uint32_t j = 0; j < coder(c).inStreams; ++j) {
                const uint32_t source = boundOutput(firstInput(c) + j);
                if (source != kUnbound) pending.push_back(source);
            }
        }
        if (order.size() != mFolder.coderCount) return {};
        return order;
    }

private:
    const StreamsInfo& mStreams;
    const FolderInfo& mFolder;
    std::vector<uint32_t> mFirstInput;
    std::vector<uint32_t> mBoundOutput;
};

bool checkCoder(DecodeContext& context, const FolderLayout& layout, uint32_t index) {
    const CoderInfo& coder = layout.coder(index);
    const Method method = methodOf(coder.methodId);
    const std::string name = methodName(coder.methodId);
    if (method.kind == MethodKind::Unsupported) {
        return context.fail(SevenZipError::Unsupported, "unsupported method: " + name);
    }
    if (coder.inStreams != method.inStreams || coder.outStreams != 1) {
        return context.fail(SevenZipError::Unsupported, "unsupported stream layout for method " + name);
    }
    std::string problem;
    bool usable = true;
    LzmaSource::Filter filter;
    switch (method.kind) {
        case MethodKind::Lzma:
            usable = LzmaSource::checkCoder(LzmaSource::Coder::Lzma, layout.properties(index), coder.propertiesSize,
                                            problem);
            break;
        case MethodKind::Lzma2:
            usable = LzmaSource::checkCoder(LzmaSource::Coder::Lzma2, layout.properties(index), coder.propertiesSize,
                                            problem);
            break;
        case MethodKind::BranchOrDelta:
            usable = LzmaSource::readFilter(method.filterId, layout.properties(index), coder.propertiesSize, filter,
                                            problem);
            break;
        case MethodKind::Riscv:
            usable = coder.propertiesSize == 0 || coder.propertiesSize == 4;
            problem = "branch converter properties are invalid";
            break;
        default: break;
    }
    if (!usable) return context.fail(SevenZipError::Unsupported, name + ": " + problem);
    // Converters and stored streams keep the size of what they are given.
    const bool keepsSize =
        method.kind == MethodKind::Copy || method.kind == MethodKind::BranchOrDelta || method.kind == MethodKind::Riscv;
    if (keepsSize && layout.unpackSize(index) != layout.inputSize(layout.firstInput(index))) {
        return context.fail(SevenZipError::Archive, "method " + name + " changes the size of its stream");
    }
    return true;
}

uint32_t startOffsetOf(const FolderLayout& layout, uint32_t index) {
    if (layout.coder(index).propertiesSize != 4) return 0;
    return readLittleEndian32(layout.properties(index));
}

// The coder whose decoding gets a thread of its own: the LZMA or LZMA2 coder with the most
// output that reads a packed stream (its decoder and what it reads then run on that thread
// alone); kUnbound when there is none worth a thread.
uint32_t threadedCoder(const FolderLayout& layout, uint32_t coderCount) {
    uint32_t chosen = kUnbound;
    uint64_t largest = kThreadedMinimum - 1;
    for (uint32_t c = 0; c < coderCount; ++c) {
        const MethodKind kind = methodOf(layout.coder(c).methodId).kind;
        if (kind != MethodKind::Lzma && kind != MethodKind::Lzma2) continue;
        if (layout.boundOutput(layout.firstInput(c)) != kUnbound || layout.unpackSize(c) <= largest) continue;
        chosen = c;
        largest = layout.unpackSize(c);
    }
    return chosen;
}

// Builds a folder's coders from the bottom up: each coder takes the sources built for the
// coders that feed it, or reads its packed streams, and becomes the source of the coder it
// feeds. A branch or delta filter goes on top of the liblzma decoder below it where it can,
// so the two run as one liblzma chain.
class CoderStack {
public:
    CoderStack(DecodeContext& context, const StreamsInfo& streams, const FolderLayout& layout)
        : mContext(context),
          mStreams(streams),
          mLayout(layout),
          mBuilt(layout.coderCount()),
          mDecoderOf(layout.coderCount(), nullptr) {}

    // Builds coder `c`, whose feeding coders are built already; `threaded`: its decoding runs on
    // a thread of its own. False for a method check() refuses.
    bool add(uint32_t c, bool threaded) {
        const CoderInfo& coder = mLayout.coder(c);
        std::unique_ptr<ThreadedSource> thread;
        if (threaded) thread = std::make_unique<ThreadedSource>(mContext);
        DecodeContext& coderContext = thread ? thread->sourceContext() : mContext;
        Inputs inputs;
        LzmaSource* inputDecoder = takeInputs(c, coderContext, inputs);
        const Method method = methodOf(coder.methodId);
        const uint64_t size = mLayout.unpackSize(c);
        switch (method.kind) {
            case MethodKind::Copy: mBuilt[c] = std::move(inputs[0]); break;
            case MethodKind::Lzma:
            case MethodKind::Lzma2:
                addDecoder(c, method.kind, std::move(inputs[0]), coderContext, std::move(thread));
                break;
            case MethodKind::BranchOrDelta: addFilter(c, method.filterId, std::move(inputs[0]), inputDecoder); break;
            case MethodKind::Riscv:
                mBuilt[c] = std::make_unique<RiscvSource>(mContext, std::move(inputs[0]), startOffsetOf(mLayout, c));
                break;
            case MethodKind::Bcj2: mBuilt[c] = std::make_unique<Bcj2Source>(mContext, std::move(inputs), size); break;
            case MethodKind::Unsupported: return false;  // check() refused it already
        }
        return true;
    }

    std::unique_ptr<ByteSource> takeRoot() { return std::move(mBuilt[mLayout.root()]); }

private:
    using Inputs = std::array<std::unique_ptr<ByteSource>, 4>;

    // Fills `inputs` with the sources of coder `c`'s inputs: the built coders bound to them and
    // readers of its packed streams, the latter made with `coderContext`. Answers the liblzma
    // decoder the first input comes from, or null.
    LzmaSource* takeInputs(uint32_t c, DecodeContext& coderContext, Inputs& inputs) {
        LzmaSource* firstDecoder = nullptr;
        for (uint32_t j = 0; j < mLayout.coder(c).inStreams; ++j) {
            const uint32_t input = mLayout.firstInput(c) + j;
            const uint32_t source = mLayout.boundOutput(input);
            if (source != kUnbound) {
                inputs[j] = std::move(mBuilt[source]);
                if (j == 0) firstDecoder = mDecoderOf[source];
                continue;
            }
            const uint32_t packed = mLayout.packedStreamOf(input);
            std::optional<uint32_t> crc;
            if (packed < mStreams.packHasCrc.size() && mStreams.packHasCrc[packed]) crc = mStreams.packCrcs[packed];
            inputs[j] = std::make_unique<PackSource>(coderContext, mStreams.packOffsets[packed],
                                                     mStreams.packSizes[packed], crc);
        }
        return firstDecoder;
    }

    void addDecoder(uint32_t c, MethodKind kind, std::unique_ptr<ByteSource> input, DecodeContext& coderContext,
                    std::unique_ptr<ThreadedSource> thread) {
        const auto coder = kind == MethodKind::Lzma ? LzmaSource::Coder::Lzma : LzmaSource::Coder::Lzma2;
        auto decoder = std::make_unique<LzmaSource>(coderContext, std::move(input), coder, mLayout.properties(c),
                                                    mLayout.unpackSize(c));
        // Data that does not compress is stored in chunks that liblzma copies into its
        // dictionary and out again: a dictionary of tens of MiB, each page of it new memory,
        // written through once and never read back.
        const uint32_t firstInput = mLayout.firstInput(c);
        if (kind == MethodKind::Lzma2 && mLayout.boundOutput(firstInput) == kUnbound) {
            const uint32_t packed = mLayout.packedStreamOf(firstInput);
            if (LzmaSource::holdsOnlyStoredChunks(mContext, mStreams.packOffsets[packed], mStreams.packSizes[packed]))
                decoder->useStoredChunkDictionary();
        }
        mDecoderOf[c] = decoder.get();
        if (!thread) {
            mBuilt[c] = std::move(decoder);
            return;
        }
        decoder->allocateThrough(thread->dictionaryPages());
        thread->setSource(std::move(decoder));
        mBuilt[c] = std::move(thread);
    }

    void addFilter(uint32_t c, uint64_t filterId, std::unique_ptr<ByteSource> input, LzmaSource* inputDecoder) {
        LzmaSource::Filter filter;
        std::string ignored;
        LzmaSource::readFilter(filterId, mLayout.properties(c), mLayout.coder(c).propertiesSize, filter, ignored);
        if (inputDecoder && inputDecoder->addFilterOnTop(filter)) {
            mDecoderOf[c] = inputDecoder;
            mBuilt[c] = std::move(input);
            return;
        }
        auto decoder = std::make_unique<LzmaSource>(mContext, std::move(input), LzmaSource::Coder::Stored, nullptr,
                                                    mLayout.unpackSize(c));
        decoder->addFilterOnTop(filter);
        mDecoderOf[c] = decoder.get();
        mBuilt[c] = std::move(decoder);
    }

    DecodeContext& mContext;
    const StreamsInfo& mStreams;
    const FolderLayout& mLayout;
    // Each coder's source, from when it is built until the coder it feeds takes it.
    std::vector<std::unique_ptr<ByteSource>> mBuilt;
    // The liblzma decoder a coder's output comes from, which may take a filter on top.
    std::vector<LzmaSource*> mDecoderOf;
};

}  // namespace

bool FolderDecoder::check(DecodeContext& context, const StreamsInfo& streams, uint32_t folderIndex) {
    const FolderInfo& folder = streams.folders[folderIndex];
    if (folder.coderCount == 0 || folder.coderCount > kMaxCoders) {
        return context.fail(SevenZipError::Unsupported,
                            "a folder with " + std::to_string(folder.coderCount) + " coders");
    }
    const FolderLayout layout(streams, folder);
    for (uint32_t c = 0; c < folder.coderCount; ++c) {
        if (!checkCoder(context, layout, c)) return false;
    }
    if (layout.topDownOrder().empty())
        return context.fail(SevenZipError::Archive, "a folder's coders are not one tree");
    return true;
}

std::unique_ptr<FolderDecoder> FolderDecoder::create(DecodeContext& context, const StreamsInfo& streams,
                                                     uint32_t folderIndex) {
    if (!check(context, streams, folderIndex)) return nullptr;
    const FolderInfo& folder = streams.folders[folderIndex];
    const FolderLayout layout(streams, folder);
    const std::vector<uint32_t> order = layout.topDownOrder();
    const uint32_t threaded = threadedCoder(layout, folder.coderCount);

    CoderStack stack(context, streams, layout);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (!stack.add(*it, *it == threaded)) return nullptr;
    }
    std::unique_ptr<FolderDecoder> decoder(new FolderDecoder(context, stack.takeRoot(), streams.mainSize(folder)));
    if (folder.hasCrc) decoder->mCrc = StreamCrc(folder.crc);
    return decoder;
}

bool FolderDecoder::read(uint8_t* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    if (mRemaining == 0) return true;
    if (!mRoot->read(buffer, static_cast<std::size_t>(std::min<uint64_t>(size, mRemaining)), got)) return false;
    if (got == 0) return mContext.fail(SevenZipError::Data, "a folder's data ends before its size");
    mRemaining -= got;
    if (!mCrc.pass(buffer, got, mRemaining == 0)) {
        return mContext.fail(SevenZipError::Crc, "a folder's checksum does not match");
    }
    return true;
}

}  // namespace sevenzip
