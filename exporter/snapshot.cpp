/*
 * Turns a poll's readings into Prometheus text. forEachUnitFamily() builds one metric family after
 * the other, two about the units themselves and then one per chosen register that has a value, and
 * hands each to a callback: unitFamilies() collects them, while unitExposition() serializes each
 * as it comes and then adds the exporter's own statistics. The metric name, scale and index label
 * of a register come from its row in the measurement table. Apart from the constant list of
 * reasons, nothing is kept between calls.
 */
#include "exporter/snapshot.h"

#include <prometheus/text_serializer.h>

#include <functional>

#include <sstream>

#include "exporter/measurements.h"

namespace kvst::exporter {

using hlapi::Value;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

namespace {

std::string text(const Value& data, const char* mnemonic) {
    auto it = data.find(mnemonic);
    // A missing or null value becomes an empty label. A string is taken as it is, since dump()
    // would put it in quotes; the number 42 becomes "42".
    if (it == data.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::vector<ClientMetric::Label> unitLabels(const UnitLabels& u) {
    return {{"uid", u.uid},
            {"address", u.address},
            {"unit", u.unit},
            {"kind", u.kind},
            {"serial_number", u.serialNumber},
            {"device_name", u.deviceName}};
}

ClientMetric sample(std::vector<ClientMetric::Label> labels, MetricKind kind, double value) {
    ClientMetric m;
    m.label = std::move(labels);
    // The serializer reads the field that the family's type names, so kind has to match the type
    // of the family the sample goes into; otherwise the value would be exported as 0.
    if (kind == MetricKind::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    return m;
}

MetricType typeOf(MetricKind kind) {
    return kind == MetricKind::Counter ? MetricType::Counter : MetricType::Gauge;
}

// How many elements of an indexed register the unit really has: its phases or outlets when
// it says, every element otherwise.
size_t elementBound(const Measurement& m, const Value& data, size_t elements) {
    const char* count = m.indexLabel == "phase" ? "cfnrph" : m.indexLabel == "outlet" ? "cfnrno" : nullptr;
    if (!count) return elements;
    auto it = data.find(count);
    if (it == data.end() || !it->is_number_integer()) return elements;
    // 54 values and a count of 24 give 24, and a negative count gives 0 rather than a huge size_t.
    return std::min(elements, static_cast<size_t>(std::max<int64_t>(0, it->get<int64_t>())));
}

void addSeries(MetricFamily& family, const Measurement& m, const UnitReading& unit) {
    auto it = unit.data.find(std::string(m.mnemonic));
    if (it == unit.data.end() || it->is_null()) return;
    const Value& value = *it;
    if (!value.is_array()) {
        // Scaled to the base unit: 2 kWh with a scale of 3 600 000 gives 7 200 000 J. A text or a
        // boolean gives no series.
        if (value.is_number())
            family.metric.push_back(sample(unitLabels(unit.labels), m.kind, value.get<double>() * m.scale));
        return;
    }
    const size_t bound = elementBound(m, unit.data, value.size());
    for (size_t i = 0; i < bound; ++i) {
        // A gap is skipped without closing up the numbering: [230, null, 229] by phase gives the
        // phases "1" and "3".
        if (!value[i].is_number()) continue;
        auto labels = unitLabels(unit.labels);
        labels.push_back({std::string(m.indexLabel), std::to_string(i + 1)});
        family.metric.push_back(sample(std::move(labels), m.kind, value[i].get<double>() * m.scale));
    }
}

MetricFamily gaugeFamily(std::string name, std::string help) {
    return MetricFamily{std::move(name), std::move(help), MetricType::Gauge, {}};
}

}  // namespace

const std::vector<std::string>& errorReasons() {
    // pollFamilies() walks this list, so a reason counted but not listed here would not be
    // exported; the order is that of the output.
    static const std::vector<std::string> reasons = {UNIT_NOT_ANSWERING,    POLL_DEADLINE,
                                                     TARGET_UNREACHABLE,    UNIT_NOT_IDENTIFIED,
                                                     IDENTIFICATION_FAILED, READ_FAILED};
    return reasons;
}

// Overwrites the three labels even with empty texts, so the poller calls it just for a unit that
// answered or has no labels yet.
void fillLabels(UnitLabels& labels, const Value& data) {
    labels.serialNumber = text(data, "idsnbr");
    labels.deviceName = text(data, "stdvnm");
    labels.firmwareVersion = text(data, "idfwvs");
}

void forEachUnitFamily(const std::vector<UnitReading>& units, const std::vector<std::string>& registers,
                       const std::function<void(MetricFamily&&)>& take) {
    MetricFamily up = gaugeFamily("kvst_up", "Whether the unit answered the last poll (1) or not (0).");
    MetricFamily info = gaugeFamily("kvst_unit_info", "Identity of a unit; the value is always 1.");
    for (const auto& u : units) {
        // Units that are down are listed in both families, with kvst_up at 0, so they stay visible
        // while their measurements are absent.
        up.metric.push_back(sample(unitLabels(u.labels), MetricKind::Gauge, u.up ? 1 : 0));
        info.metric.push_back(sample({{"uid", u.labels.uid},
                                      {"address", u.labels.address},
                                      {"unit", u.labels.unit},
                                      {"kind", u.labels.kind},
                                      {"serial_number", u.labels.serialNumber},
                                      {"firmware_version", u.labels.firmwareVersion},
                                      {"device_name", u.labels.deviceName}},
                                     MetricKind::Gauge, 1));
    }
    take(std::move(up));
    take(std::move(info));
    // The table sets the order, not the register list. A family without a sample is dropped, so no
    // metric is announced with nothing under it.
    for (const auto& m : measurements()) {
        if (std::find(registers.begin(), registers.end(), m.mnemonic) == registers.end()) continue;
        MetricFamily family{std::string(m.metric), std::string(m.help), typeOf(m.kind), {}};
        for (const auto& u : units)
            if (u.up) addSeries(family, m, u);
        if (!family.metric.empty()) take(std::move(family));
    }
}

std::vector<MetricFamily> unitFamilies(const std::vector<UnitReading>& units,
                                       const std::vector<std::string>& registers) {
    std::vector<MetricFamily> out;
    forEachUnitFamily(units, registers, [&](MetricFamily&& family) { out.push_back(std::move(family)); });
    return out;
}

namespace {

// An output stream into a string of a reserved size: a string stream would double its buffer
// past a text of tens of MiB and keep the excess with the text.
class ReservedText : public std::streambuf {
public:
    explicit ReservedText(size_t reserve) { text_.reserve(reserve); }
    std::string take() { return std::move(text_); }

protected:
    // The buffer has no put area, so single characters arrive here one by one and longer pieces go
    // through xsputn(). The result must differ from eof, which would tell the stream that the
    // write failed.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) text_.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text_.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    std::string text_;
};

}  // namespace

std::string unitExposition(const std::vector<UnitReading>& units, const std::vector<std::string>& registers,
                           const PollStats& stats, size_t sizeHint) {
    // A sixteenth more than the last text lets the new one grow a little without reallocating: a
    // hint of 16 000 000 reserves 17 000 000 bytes. A larger text still fits, at the cost of a
    // reallocation.
    ReservedText text(sizeHint + sizeHint / 16);
    std::ostream out(&text);
    const prometheus::TextSerializer serializer;
    // The serializer takes a vector, so one slot is reused. Moving a family into it gives up the
    // one before, and the families of a large poll are never all held at once.
    std::vector<MetricFamily> one(1);
    forEachUnitFamily(units, registers, [&](MetricFamily&& family) {
        one[0] = std::move(family);
        serializer.Serialize(out, one);
    });
    serializer.Serialize(out, pollFamilies(stats));
    return text.take();
}

std::vector<MetricFamily> pollFamilies(const PollStats& stats) {
    std::vector<MetricFamily> out;
    MetricFamily polls{
        "kvst_exporter_polls_total", "Polls completed since the exporter started.", MetricType::Counter, {}};
    polls.metric.push_back(sample({}, MetricKind::Counter, static_cast<double>(stats.polls)));
    out.push_back(std::move(polls));
    MetricFamily duration =
        gaugeFamily("kvst_exporter_poll_duration_seconds", "Seconds the bulk read of the last poll took.");
    duration.metric.push_back(sample({}, MetricKind::Gauge, stats.lastDuration));
    out.push_back(std::move(duration));
    MetricFamily end = gaugeFamily("kvst_exporter_last_poll_end_timestamp_seconds",
                                   "Unix time at which the last poll ended.");
    end.metric.push_back(sample({}, MetricKind::Gauge, stats.lastEndUnix));
    out.push_back(std::move(end));
    MetricFamily errors{"kvst_exporter_poll_errors_total",
                        "Errors met by the polls since start, by reason.",
                        MetricType::Counter,
                        {}};
    // Each reason appears from the start, at 0 when not met, so that a rate over the counter sees
    // its first step from 0 to 1.
    for (const auto& reason : errorReasons()) {
        auto it = stats.errors.find(reason);
        const double count = it == stats.errors.end() ? 0 : static_cast<double>(it->second);
        errors.metric.push_back(sample({{"reason", reason}}, MetricKind::Counter, count));
    }
    out.push_back(std::move(errors));
    MetricFamily identified = gaugeFamily("kvst_exporter_units_identified",
                                          "Units the last identification found behind the targets.");
    identified.metric.push_back(sample({}, MetricKind::Gauge, static_cast<double>(stats.unitsIdentified)));
    out.push_back(std::move(identified));
    return out;
}

// Made for each request and kept out of the snapshot's text, where the age would stand still.
MetricFamily ageFamily(double seconds) {
    MetricFamily age = gaugeFamily("kvst_exporter_snapshot_age_seconds",
                                   "Seconds since the snapshot served was made (0 before the first poll).");
    age.metric.push_back(sample({}, MetricKind::Gauge, seconds));
    return age;
}

std::string serialize(const std::vector<MetricFamily>& families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace kvst::exporter
