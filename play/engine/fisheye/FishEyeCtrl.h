// The mouse controller of one fisheye instance: turns pointer events and PTZ commands into
// changes of the current parameter record, and keeps a flicked view panning with decaying
// speed on a thread of its own (one per instance, from creation to release).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "sync/CSysEvent.h"
#include "core/Clock.h"
#include "fisheye/FishCorrect.h"
#include "fisheye/fisheye_api.h"

namespace vqfish {

constexpr int kFishInertiaSteps = 100;
constexpr uint64_t kFishInertiaStepMs = 10;
constexpr uint64_t kFishInertiaIdleMs = 100;
constexpr float kFishInertiaMinDx = 2.0f;      // pixels of the last move that start a flick
constexpr float kFishInertiaSpeedPerPixel = 0.1f;
// The inertia thread asks for round-robin scheduling with this priority; without the right
// to raise priorities it runs at normal priority.
constexpr int kFishInertiaPriority = 10;

class CFishEyeCtrl : public IFishEyeController {
 public:
  // Starts the inertia thread, which paces itself by `clock`.
  CFishEyeCtrl(CFishCorrect& owner, vq::IClock& clock);
  // Stops and joins the inertia thread.
  ~CFishEyeCtrl() override;
  CFishEyeCtrl(const CFishEyeCtrl&) = delete;
  CFishEyeCtrl& operator=(const CFishEyeCtrl&) = delete;

  bool IsInertiaRunning() const override { return m_inertia.load(); }
  void SetSelectedChannel(uint8_t chn) override { m_selChn.store(chn); }

  void mousePressEvent(const vqFISHEYE_CTRL_INFO_S& ev);
  void mouseMoveEvent(const vqFISHEYE_CTRL_INFO_S& ev);
  void mouseReleaseEvent(const vqFISHEYE_CTRL_INFO_S& ev);
  void mouseDoubleClickEvent(const vqFISHEYE_CTRL_INFO_S& ev);
  void wheelEvent(const vqFISHEYE_CTRL_INFO_S& ev);
  void ptzEvent(const vqFISH_MOVE_S& move);
  void mouseSpeedClear();
  void SelectFishEyeType(const vqFISHEYE_CTRL_INFO_S& ev);
  void SetWallInitAngle(const vqFISHEYE_CTRL_INFO_S& ev);
  void GetWallInitAngle(vqFISHEYE_CTRL_INFO_S* ev);
  void MouseReleaseThreadInit();
  void MouseReleaseThreadDeInit();

  uint8_t PressedChannel() const { return m_pressChn.load(); }
  uint8_t SelectedChannel() const { return m_selChn.load(); }
  bool IsDragging() const { return m_dragging.load(); }
  // The scheduling policy of the inertia thread (SCHED_OTHER or SCHED_RR), -1 without one.
  int InertiaThreadPolicy() const;

 private:
  static void* ThreadMain(void* self);
  void Run();
  void RunInertia();
  // Fetches the current record into m_work; false while no layout is set.
  bool FetchLocked();
  void StoreLocked();
  // Outlines shown, highlighted channel, action time; then the record is stored.
  void MarkActionAndStoreLocked();
  int ChannelAt(float u, float v) const;

  CFishCorrect& m_owner;
  vq::IClock& m_clock;
  CSysEvent m_wake{0, 0};

  std::atomic<uint8_t> m_pressChn{0};
  std::atomic<uint8_t> m_selChn{0};
  std::atomic<bool> m_inertia{false};
  std::atomic<bool> m_dragging{false};

  // Guards the working copy, the pointer state and the inertia state. Taken before the
  // model's mutex, never while the model calls back.
  std::mutex m_mutex;
  vqFISHEYE_ATTR_S m_work{};
  vqFISHEYE_INITANGLE_S m_initAngle{};
  float m_lastX = 0.0f, m_lastY = 0.0f;
  float m_dx = 0.0f, m_dy = 0.0f;
  int m_steps = 0;
  unsigned m_flick = 0;  // counts the flicks started, so that an old run does not end a new one
  float m_speed = 0.0f;

  std::atomic<bool> m_run{false};
  bool m_threadStarted = false;
  pthread_t m_thread{};
};

}  // namespace vqfish
