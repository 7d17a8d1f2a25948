/*
 * Builds the probe's JSON report for one model and one clip. The stages run in order: log-mel
 * features, audio encoder, prompt, first decoder logits, then a greedy decode. Each stage leaves a
 * numeric summary (sums, per-row or per-bin totals, top ids) under a fixed key. All sums
 * accumulate in double.
 */
#include "asr/ProbeReport.h"

#include "asr/Tokenizer.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace talvora::asr {

using nlohmann::json;

std::string probeLanguageField(const ProbeOptions& o) {
    // "auto" is not a supported language name, so without a language the prompt forces nothing.
    // The context goes after a newline, which splitLanguageField later takes as the context lines.
    std::string field = o.language.value_or("auto");
    if (!o.context.empty()) field += "\n" + o.context;
    return field;
}

json melSummary(const LogMel& mel) {
    double sum = 0, sumAbs = 0, sumSq = 0;
    // frameSums[f] adds every bin of frame f, and binSums[b] adds every frame of bin b. Both are
    // filled in the same pass over the grid.
    std::vector<double> frameSums(static_cast<size_t>(mel.frames), 0.0), binSums(static_cast<size_t>(mel.nMels), 0.0);
    for (int b = 0; b < mel.nMels; ++b)
        for (int f = 0; f < mel.frames; ++f) {
            const double v = mel.at(b, f);
            sum += v;
            sumAbs += std::fabs(v);
            sumSq += v * v;
            frameSums[f] += v;
            binSums[b] += v;
        }
    return {{"shape", {mel.nMels, mel.frames}}, {"sum", sum},         {"sum_abs", sumAbs}, {"sum_sq", sumSq},
            {"frame_sums", frameSums},          {"bin_sums", binSums}};
}

json encoderSummary(const AudioFeatures& e) {
    double sum = 0, sumAbs = 0, sumSq = 0;
    std::vector<double> rowL2;
    for (int r = 0; r < e.rows; ++r) {
        double rs = 0;
        for (int c = 0; c < e.cols; ++c) {
            const double v = e.row(r)[c];
            sum += v;
            sumAbs += std::fabs(v);
            sumSq += v * v;
            rs += v * v;
        }
        // row_l2 holds each encoder row's Euclidean norm.
        rowL2.push_back(std::sqrt(rs));
    }
    return {{"shape", {e.rows, e.cols}}, {"sum", sum}, {"sum_abs", sumAbs}, {"sum_sq", sumSq}, {"row_l2", rowL2}};
}

json logitsSummary(const float* v, int n) {
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    // k = min(5, n), so a vocabulary of 3 gives three ids, and n == 0 gives empty lists. Only the
    // first k ids are sorted, in descending logit order.
    const int k = std::min(5, n);
    std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int a, int b) { return v[a] > v[b]; });
    std::vector<int> ids(order.begin(), order.begin() + k);
    std::vector<float> values;
    for (int id : ids) values.push_back(v[id]);
    double sum = 0, sq = 0;
    for (int i = 0; i < n; ++i) {
        sum += v[i];
        sq += static_cast<double>(v[i]) * v[i];
    }
    return {{"top5_ids", ids}, {"top5_values", values}, {"l2", std::sqrt(sq)}, {"sum", sum}};
}

json probeReport(const Model& model, const std::vector<float>& samples, const ProbeOptions& options) {
    json out;
    LogMel mel = model.logMel(samples.data(), samples.size());
    out["mel"] = melSummary(mel);
    AudioFeatures audio = model.encode(mel);
    out["encoder"] = encoderSummary(audio);
    PromptLayout prompt = model.buildPrompt(audio.rows, probeLanguageField(options));
    out["prompt"] = {{"ids", prompt.ids}};
    Embeddings emb = model.embed(prompt.ids);
    model.mergeAudioFeatures(emb, prompt.ids, audio);
    KVCache cache = model.makeCache();
    Logits logits = model.forward(emb, cache);
    out["first_logits"] = logitsSummary(logits.row(0), logits.cols);

    std::vector<int32_t> ids, kept;
    for (int step = 0; step < options.maxTokens; ++step) {
        // Greedy choice: max_element returns the first index of the highest logit, so ties go to
        // the lower id.
        const int32_t id =
            static_cast<int32_t>(std::max_element(logits.row(0), logits.row(0) + logits.cols) - logits.row(0));
        ids.push_back(id);
        // A stop token is recorded in ids but left out of kept, so the decoded text never contains
        // it.
        if (model.isStopToken(id)) break;
        kept.push_back(id);
        // After the final step no further forward pass is run, because its logits would never be
        // read.
        if (step + 1 < options.maxTokens) logits = model.forwardTokens({id}, cache);
    }
    out["greedy"] = {{"ids", ids}, {"text", model.tokenizer().decode(kept, true)}};
    return out;
}

} // namespace talvora::asr
