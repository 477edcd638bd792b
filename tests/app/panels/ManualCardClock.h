/*
 * Keeps time as a plain number and holds its timers weakly, so a timer lives only as long as the
 * handle that schedule() returned, and dropping the handle cancels it.
 */
#pragma once

#include "app/panels/CardClock.h"

#include <algorithm>
#include <memory>
#include <vector>

// A card clock moved by hand: advance() fires the timers that fall due, in deadline order.
class ManualCardClock final : public Kestrune::CardClock {
public:
    double now() const override { return m_now; }

    Timer schedule(double seconds, std::function<void()> fire) override
    {
        auto pending = std::make_shared<Pending>(Pending{m_now + seconds, std::move(fire)});
        m_pending.push_back(pending);
        return pending;
    }

    void advance(double seconds)
    {
        const double end = m_now + seconds;
        for (;;) {
            // Searched afresh on each pass, so a timer that a callback schedules within the same
            // span also fires, and one that it drops does not.
            std::shared_ptr<Pending> next;
            for (const auto& weak : m_pending) {
                const auto alive = weak.lock();
                if (alive && alive->deadline <= end && (!next || alive->deadline < next->deadline)) {
                    next = alive;
                }
            }
            if (!next) {
                break;
            }
            m_now = std::max(m_now, next->deadline);
            // Removed before it fires, so it cannot fire twice; expired entries go with it.
            std::erase_if(m_pending, [&](const auto& weak) { return weak.lock() == next || weak.expired(); });
            next->fire();
        }
        m_now = end;
    }

private:
    struct Pending {
        double deadline;
        std::function<void()> fire;
    };

    double m_now = 100;
    std::vector<std::weak_ptr<Pending>> m_pending;
};
