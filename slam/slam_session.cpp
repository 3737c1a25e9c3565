#include "slam/slam_session.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/map_files.h"
#include "io/map_png.h"

namespace tarnwick {

SlamSettings sized_for_log(const SweepLog& log, const SlamSettings& settings, MapSizing sizing) {
    const bool start_given = settings.start_x_mm || settings.start_y_mm;
    if (sizing == MapSizing::auto_size) {
        if (start_given) {
            throw std::invalid_argument("auto_size puts the start at the map's centre; drop start_x_mm and start_y_mm");
        }
        return auto_sized(log, settings);
    }
    if (sizing == MapSizing::explored && !settings.classic && !start_given) return explored_sized(log, settings);
    return settings;
}

SlamSession::SlamSession(const Laser& laser, const SlamSettings& settings)
    : settings_(settings), loop_(laser, settings) {}

Position SlamSession::step(const Sweep& sweep) {
    const Position pose = loop_.step(sweep);
    trajectory_.push_back({sweep.timestamp_s, pose});
    results_.push_back(loop_.last_result());
    return pose;
}

void SlamSession::write_outputs(const std::string& folder) const {
    std::filesystem::create_directories(folder);
    const Map& map = loop_.map();
    const MapWindow window = settings_.classic ? whole_map(map) : explored_window(map, 10);
    write_map_files(folder, map, window);
    std::vector<Position> poses;
    for (const TimedPose& p : trajectory_) poses.push_back(p.pose);
    write_map_png(folder + "/map.png", map, poses, window);
    if (settings_.classic) {
        write_trajectory(folder + "/trajectory.csv", trajectory_);
    } else {
        std::vector<std::string> scores;
        for (const SweepResult& r : results_) {
            scores.push_back(std::to_string(r.score) + ',' + std::to_string(r.predicted_score) + ',' +
                             std::to_string(r.fit.explored_score) + ',' + std::to_string(r.recent_score) + ',' +
                             (r.retried ? '1' : '0') + ',' + (r.fallback ? '1' : '0'));
        }
        write_trajectory(folder + "/trajectory.csv", trajectory_,
                         "score,predicted_score,explored_score,recent_explored_score,retried,fallback", scores);
    }
    write_trajectory_tum(folder + "/trajectory.tum", trajectory_);
}

}  // namespace tarnwick
