// The program's records as the main page reads them.

export type StatusState = 'ready' | 'recording' | 'processing' | 'paused' | 'hookUnavailable' | 'error';
export type Engine = 'cloud' | 'local';

export interface AppInfo {
  version: string;
  channel: 'stable' | 'dev';
  osBuild: string;
  locale: string;
  dataDir: string;
  /** The build can check for and install updates (it has an update configuration). */
  updatesAvailable: boolean;
  /** A notification-area host shows the tray icon at bootstrap; "tray-host-changed" follows it. */
  trayHost: boolean;
}

export interface Status {
  state: StatusState;
  engine: Engine;
  localTier: string;
  language: string;
  pushToTalk: string | null;
  cloudConnected: boolean;
  transcriptionAvailable: boolean;
  elapsedMs: number | null;
  errorCode: string | null;
}

export interface Stats {
  words: number;
  speakingSeconds: number;
  recordings: number;
  averageWpm: number;
}

export type BindingAction = 'pushToTalk' | 'pushToTalkAlternate' | 'toggleRecording' | 'showWidget';

export interface BindingSlot {
  action: BindingAction;
  input: string | null;
  active: boolean;
  lastDetected: string | null;
}

export interface HookHealth {
  keyboardInstalled: boolean;
  mouseInstalled: boolean;
  reinstalls: number;
  lastReinstallReason: string | null;
  lastSelftestOk: boolean | null;
  lastEventUs?: number | null;
  maxCallbackUs: number;
  lostProbes: number;
}

export interface BindingsView {
  slots: BindingSlot[];
  paused: boolean;
  hook: HookHealth;
}

export type TierInstallState = 'installed' | 'notInstalled' | 'queued' | 'downloading' | 'paused' | 'verifying' | 'failed';

export interface TierState {
  tierId: string;
  state: TierInstallState;
  bytesDone: number;
  bytesTotal: number;
  isDefault: boolean;
  loaded: boolean;
  inUse: boolean;
  becomesDefault: boolean;
  errorCode: string | null;
}

export interface RuntimeHealth {
  available: boolean;
  device: 'cpu' | 'gpu' | null;
  gpu?: string;
  realtimeFactor: number | null;
  errorCode?: string | null;
}

export interface EnginesState {
  rev: number;
  tiers: TierState[];
  aux?: { fileId: string; state: TierInstallState }[];
  runtime: RuntimeHealth;
  downloadsAvailable: boolean;
}

export interface AccountView {
  rev: number;
  available: boolean;
  signedIn: boolean;
  user: { email: string; initials: string; emailVerified: boolean } | null;
  plan: { kind: 'pro' | 'team' | 'trial' | 'free' | 'none'; active: boolean; validUntil: string | null } | null;
  credits: {
    available: number;
    allowance: number;
    purchased: number;
    reserved: number;
    allowancePeriodEnd: string | null;
    accountType: 'team' | 'personal';
    teamName: string | null;
    updatedAt: string;
  } | null;
  cloudAccess: 'allowed' | 'signInRequired' | 'planRequired' | 'insufficientCredits' | 'restricted';
  stale: boolean;
}

export type SettingsRecord = Record<string, unknown>;

export interface SettingsSnapshot {
  revision: number;
  settings: SettingsRecord;
}

/** Groups by name, each with the changed keys only. */
export type SettingsPatch = Record<string, unknown>;

export interface Bootstrap {
  info: AppInfo;
  status: Status;
  stats: Stats;
  settings: SettingsSnapshot;
  bindings: BindingsView;
  account: AccountView;
  engines: EnginesState;
}

export interface UpdateInfo {
  version: string;
  notes?: string | null;
  [more: string]: unknown;
}

export interface AuthFlowEvent {
  flowId: string;
  state: 'waiting' | 'completed' | 'failed' | 'timedOut' | 'cancelled';
  errorCode: string | null;
}
