// The main screen: a collapsible sidebar and a main panel showing the settings, a conversation
// with a peer or a group, a peer's information or the home view. A conversation screen can ask
// for another conversation to be opened at one of its messages (a search result).

import { useCallback, useEffect, useState } from "react";
import { APP_NAME, APP_VERSION } from "../lib/config";
import { readBool, writeBool } from "../lib/prefs";
import { useHasChat } from "../messaging/ChatContext";
import { useHasGroups } from "../messaging/GroupContext";
import type { Conversation } from "../messaging/seal";
import { PeerFeaturesProvider } from "../network/dispatch/PeerFeaturesContext";
import { useNetwork } from "../network/NetworkService";
import type { Topology } from "../network/signaling/protocol";
import { CallNotice, useCalls } from "./calls/CallViews";
import { ConversationScreen } from "./chat/ConversationScreen";
import { GroupScreen } from "./groups/GroupScreen";
import { useNarrowWindow } from "./hooks";
import { Avatar } from "./peers/Avatar";
import { ContactSidebar } from "./peers/ContactSidebar";
import { CopyButton } from "./peers/CopyButton";
import { PeerMap } from "./peerMap/PeerMap";
import { PeerInfoPanel } from "./peers/PeerInfoPanel";
import { NodeInfo, ServerList } from "./ServerList";
import { SettingsScreen } from "./settings/SettingsScreen";
import { updateState } from "../messaging/updates";
import { UpdateBanner } from "./updates/UpdateBanner";

/**
 * Dispatching this event on the window makes the main screen throw while rendering, once; the
 * end-to-end tests use it to exercise the error boundary and the crash capture. Nothing in the
 * application dispatches it.
 */
export const SIMULATE_RENDER_ERROR_EVENT = "lumafern:simulate-render-error";

interface HomeViewProps {
  sidebarOpen: boolean;
  topology: Topology | null;
  localPeerId: string | null;
  onSelectPeer: (peerId: string) => void;
  onSelectNode: (serverUrl: string) => void;
}

function HomeView({
  sidebarOpen,
  topology,
  localPeerId,
  onSelectPeer,
  onSelectNode,
}: HomeViewProps) {
  const withMap = topology !== null && localPeerId !== null;
  return (
    <div className={withMap ? "home with-map" : "home"}>
      <PeerMap
        topology={topology}
        localPeerId={localPeerId}
        onSelectPeer={onSelectPeer}
        onSelectNode={onSelectNode}
      />
      <div className="card home-card">
        <h2>
          {APP_NAME} <span className="version">v{APP_VERSION}</span>
        </h2>
        <p className="muted">
          {sidebarOpen
            ? "Select a peer or group to start chatting."
            : "Open the sidebar to select a peer or group."}
        </p>
      </div>
    </div>
  );
}

export function MainScreen() {
  const network = useNetwork();
  const identity = network.identity;
  // The chat and group services reach the screens when networking runs.
  const chat = useHasChat();
  const groups = useHasGroups();
  const calls = useCalls(network.calls);
  const narrow = useNarrowWindow();
  const [sidebarOpen, setSidebarOpen] = useState(() => readBool("sidebar", true));
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [selectedPeer, setSelectedPeer] = useState<string | null>(null);
  const [selectedGroup, setSelectedGroup] = useState<string | null>(null);
  const [peerInfoOpen, setPeerInfoOpen] = useState(false);
  const [selectedServer, setSelectedServer] = useState<string | null>(null);
  const [simulatedError, setSimulatedError] = useState<string | null>(null);
  // The message the conversation being opened shows first. The screen takes it on opening; it is
  // dropped at once, so that coming back to that screen later does not jump again.
  const [jumpTo, setJumpTo] = useState<string | null>(null);
  useEffect(() => {
    if (jumpTo !== null) setJumpTo(null);
  }, [jumpTo]);

  // Releases are looked for while the main screen is shown.
  useEffect(() => {
    updateState.start();
    return () => updateState.stop();
  }, []);

  useEffect(() => {
    const onSimulate = (event: Event): void => {
      const detail = (event as CustomEvent<unknown>).detail;
      setSimulatedError(typeof detail === "string" ? detail : "simulated render error");
    };
    window.addEventListener(SIMULATE_RENDER_ERROR_EVENT, onSimulate);
    return () => window.removeEventListener(SIMULATE_RENDER_ERROR_EVENT, onSimulate);
  }, []);
  if (simulatedError !== null) throw new Error(simulatedError);

  // The collapse and open buttons store the state; collapsing after a choice on a narrow window
  // does not.
  const setSidebarStored = (open: boolean): void => {
    setSidebarOpen(open);
    writeBool("sidebar", open);
  };

  const toggleSettings = (): void => {
    if (settingsOpen) {
      setSettingsOpen(false);
      return;
    }
    setSettingsOpen(true);
    setSelectedServer(null);
    if (narrow) setSidebarOpen(false);
  };

  const name = identity?.display_name ?? "";
  const initial = name.trim().charAt(0).toUpperCase() || "?";

  // Stable between renders: the peer map rebuilds its scene when they change.
  const selectPeer = useCallback(
    (peerId: string): void => {
      setSelectedPeer(peerId);
      setSelectedGroup(null);
      setPeerInfoOpen(false);
      setSelectedServer(null);
      setSettingsOpen(false);
      if (narrow) setSidebarOpen(false);
    },
    [narrow],
  );

  const selectGroup = (groupId: string): void => {
    setSelectedGroup(groupId);
    setSelectedPeer(null);
    setPeerInfoOpen(false);
    setSelectedServer(null);
    setSettingsOpen(false);
    if (narrow) setSidebarOpen(false);
  };
  const closeGroup = useCallback(() => setSelectedGroup(null), []);

  const openConversationAt = (to: Conversation, messageId: string): void => {
    if ("groupId" in to) selectGroup(to.groupId);
    else selectPeer(to.peerId);
    setJumpTo(messageId);
  };

  const selectServer = useCallback(
    (url: string): void => {
      setSelectedServer(url);
      setSelectedPeer(null);
      setSelectedGroup(null);
      setSettingsOpen(false);
      if (narrow) setSidebarOpen(false);
    },
    [narrow],
  );

  // The one-to-one conversation on the screen, if any (a call is held there).
  const shownConversation = !settingsOpen && chat && !peerInfoOpen ? selectedPeer : null;
  let panel;
  if (settingsOpen) panel = <SettingsScreen onClose={() => setSettingsOpen(false)} />;
  else if (selectedPeer && chat && !peerInfoOpen)
    panel = (
      <ConversationScreen
        key={selectedPeer}
        peerId={selectedPeer}
        onClose={() => setSelectedPeer(null)}
        onShowPeerInfo={() => setPeerInfoOpen(true)}
        onOpenConversationAt={openConversationAt}
        focusMessageId={jumpTo ?? undefined}
      />
    );
  else if (selectedGroup && chat && groups)
    panel = (
      <GroupScreen
        key={selectedGroup}
        groupId={selectedGroup}
        onClose={closeGroup}
        onOpenConversationAt={openConversationAt}
        focusMessageId={jumpTo ?? undefined}
      />
    );
  else if (selectedPeer)
    panel = (
      <PeerInfoPanel
        peerId={selectedPeer}
        onClose={() => (chat ? setPeerInfoOpen(false) : setSelectedPeer(null))}
      />
    );
  else if (selectedServer !== null) panel = <NodeInfo url={selectedServer} />;
  else
    panel = (
      <HomeView
        sidebarOpen={sidebarOpen}
        topology={network.topology}
        localPeerId={identity?.public_key ?? null}
        onSelectPeer={selectPeer}
        onSelectNode={selectServer}
      />
    );

  return (
    <PeerFeaturesProvider features={network.peerFeatures ?? undefined} identity={identity}>
      <div className={`main-screen ${sidebarOpen ? "sidebar-open" : "sidebar-collapsed"}`}>
        <aside className="sidebar" aria-label="Sidebar" hidden={!sidebarOpen}>
          <header className="sidebar-header">
            <span className="product">{APP_NAME}</span>
            <span className="version">v{APP_VERSION}</span>
            <button
              type="button"
              className="icon-button"
              aria-label="Collapse sidebar"
              onClick={() => setSidebarStored(false)}
            >
              «
            </button>
          </header>
          <nav className="sidebar-body" aria-label="Conversations">
            <ContactSidebar
              selectedPeerId={selectedPeer}
              onSelectPeer={selectPeer}
              selectedGroupId={selectedGroup}
              onSelectGroup={selectGroup}
            />
            <ServerList onSelect={selectServer} />
          </nav>
          <footer className="sidebar-footer">
            {identity ? (
              <Avatar peerId={identity.public_key} />
            ) : (
              <div className="avatar" aria-hidden="true">
                {initial}
              </div>
            )}
            <div className="who">
              <span className="display-name" title={name}>
                {name}
              </span>
              <span className="fingerprint" aria-label="Fingerprint">
                {identity ? ` · ${identity.fingerprint}` : ""}
              </span>
            </div>
            {identity && (
              <CopyButton text={identity.public_key} label="Copy peer ID" done="Peer ID copied!" />
            )}
            <button type="button" onClick={toggleSettings} aria-pressed={settingsOpen}>
              Settings
            </button>
          </footer>
        </aside>
        <section className="main-panel" aria-label="Main panel">
          {!sidebarOpen && (
            <div className="panel-bar">
              <button
                type="button"
                className="icon-button"
                aria-label="Open sidebar"
                onClick={() => setSidebarStored(true)}
              >
                »
              </button>
            </div>
          )}
          {calls && (
            <CallNotice
              calls={calls}
              shownPeerId={shownConversation}
              nameOf={(peerId) => network.peerFeatures?.displayName(peerId) ?? peerId.slice(-6)}
              onOpen={selectPeer}
            />
          )}
          {panel}
        </section>
        <UpdateBanner />
      </div>
    </PeerFeaturesProvider>
  );
}
