/*
 * Writes localised sweeps as CSV, a header and then one line per row; the path overload wraps the
 * stream one in an OutputSet.
 */
#include "slam/localization_csv.h"

#include <cstdio>

#include "io/output_set.h"

namespace tarnwick {

void write_localization(const std::string& path, const std::vector<LocalizedRow>& rows) {
    OutputSet outputs;
    write_localization(outputs.add(path), rows);
    outputs.commit();
}

void write_localization(std::ostream& out, const std::vector<LocalizedRow>& rows) {
    out << kLocalizationHeader << '\n';
    char line[256];
    for (const LocalizedRow& row : rows) {
        const LocalizedSweep& s = row.sweep;
        // Seventeen significant digits bring each double back exactly. The arguments must keep the
        // column order of kLocalizationHeader.
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%.17g,%d,%.6f,%.6f,%s,%d\n", row.timestamp_s,
                      s.pose.x_mm, s.pose.y_mm, s.pose.theta_degrees, s.distance, s.match, s.hits, state_name(s.state),
                      s.hypotheses);
        out << line;
    }
}

}  // namespace tarnwick
