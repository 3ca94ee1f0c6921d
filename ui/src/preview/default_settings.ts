// The program's default settings record, in its key order.
export const DEFAULT_SETTINGS: Record<string, unknown> = {
  schemaVersion: 1,
  revision: 0,
  general: { launchAtLogin: true, startHidden: true, recordingSounds: true, pauseOtherAudio: 'off', duckLevelPct: 20, copyOnly: false, clipboardHistory: false },
  polish: { enabled: false, mode: 'prompt', customInstructions: '' },
  appearance: { theme: 'system', uiLanguage: 'en', reduceMotion: 'system' },
  privacy: { analyticsOptIn: false, crashReportsOptIn: false, storeTargetApp: true, historyRetention: 'forever' },
  voice: { engine: 'local', cloudTier: 'cloud', localTier: 'local-standard', language: 'hu', techTerms: true, useGpu: true, cpuOnBattery: false },
  microphone: { deviceId: null, deviceLabel: null, noiseSuppression: false, gainPercent: 100, vadSensitivity: 50, maxRecordingSeconds: 300, warmPolicy: 'cold', warmMinutes: 10 },
  widget: { visibility: 'always', followCursor: false, lockPosition: false, size: 'm', hideInFullscreen: true, recordingView: 'pill' },
  deepLinks: { start: 'off' },
  updates: { autoCheck: true, channel: 'stable' },
  onboarding: { step: 0, completed: false, skipped: false },
};
