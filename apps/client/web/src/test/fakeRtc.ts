// Stand-ins for RTCPeerConnection and RTCDataChannel: they record what the code under test does
// and let a test drive state changes. Descriptions are plain records; nothing is negotiated.

export class FakeDataChannel {
  readyState: RTCDataChannelState = "connecting";
  sent: string[] = [];
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  onbufferedamountlow: ((ev: Event) => void) | null = null;
  onopen: ((ev: Event) => void) | null = null;
  onclose: ((ev: Event) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onclosing: ((ev: Event) => void) | null = null;
  constructor(
    readonly label: string,
    readonly options: RTCDataChannelInit = {},
  ) {}
  send(text: string): void {
    if (this.readyState !== "open") throw new Error("InvalidStateError");
    this.sent.push(text);
  }
  open(): void {
    this.readyState = "open";
    this.onopen?.(new Event("open"));
  }
  /** The remote side went away. */
  remoteClose(): void {
    this.readyState = "closed";
    this.onclose?.(new Event("close"));
  }
  close(): void {
    this.readyState = "closed";
  }
  /** The remote side closed and vanished: the close is never completed, no event is raised. */
  remoteClosing(): void {
    this.readyState = "closing";
  }
  deliver(data: string): void {
    this.onmessage?.(new MessageEvent("message", { data }));
  }
}

export class FakePeerConnection {
  static instances: FakePeerConnection[] = [];
  connectionState: RTCPeerConnectionState = "new";
  iceConnectionState: RTCIceConnectionState = "new";
  signalingState: RTCSignalingState = "stable";
  localDescription: RTCSessionDescriptionInit | null = null;
  remoteDescription: RTCSessionDescriptionInit | null = null;
  channels: FakeDataChannel[] = [];
  tracks: MediaStreamTrack[] = [];
  candidates: RTCIceCandidateInit[] = [];
  /** Every remote description applied, in order. */
  applied: RTCSessionDescriptionInit[] = [];
  offers: (RTCOfferOptions | undefined)[] = [];
  failNextOffer = false;
  failRemoteDescription = false;
  onicecandidate: ((ev: RTCPeerConnectionIceEvent) => void) | null = null;
  ontrack: ((ev: RTCTrackEvent) => void) | null = null;
  ondatachannel: ((ev: RTCDataChannelEvent) => void) | null = null;
  oniceconnectionstatechange: ((ev: Event) => void) | null = null;
  onsignalingstatechange: ((ev: Event) => void) | null = null;
  onnegotiationneeded: ((ev: Event) => void) | null = null;
  private counter = 0;

  constructor(readonly config: RTCConfiguration) {
    FakePeerConnection.instances.push(this);
  }

  createDataChannel(label: string, options?: RTCDataChannelInit): RTCDataChannel {
    const channel = new FakeDataChannel(label, options);
    this.channels.push(channel);
    return channel as unknown as RTCDataChannel;
  }
  async createOffer(options?: RTCOfferOptions): Promise<RTCSessionDescriptionInit> {
    this.offers.push(options);
    if (this.failNextOffer) {
      this.failNextOffer = false;
      throw new Error("offer failed");
    }
    return { type: "offer", sdp: `offer-${++this.counter}` };
  }
  async createAnswer(): Promise<RTCSessionDescriptionInit> {
    return { type: "answer", sdp: `answer-${++this.counter}` };
  }
  /** Offers and answers move the signaling state as a browser's would; rollback undoes an offer. */
  async setLocalDescription(d: RTCSessionDescriptionInit): Promise<void> {
    if (d.type === "rollback") {
      if (this.signalingState !== "have-local-offer") throw new Error("InvalidStateError");
      this.localDescription = null;
      this.setSignalingState("stable");
      return;
    }
    if (d.type === "offer" && this.signalingState !== "stable")
      throw new Error("InvalidStateError");
    if (d.type === "answer" && this.signalingState !== "have-remote-offer") {
      throw new Error("InvalidStateError");
    }
    this.localDescription = d;
    this.setSignalingState(d.type === "offer" ? "have-local-offer" : "stable");
  }
  async setRemoteDescription(d: RTCSessionDescriptionInit): Promise<void> {
    if (this.failRemoteDescription) throw new Error("bad sdp");
    if (d.type === "offer" && this.signalingState !== "stable")
      throw new Error("InvalidStateError");
    if (d.type === "answer" && this.signalingState !== "have-local-offer") {
      throw new Error("InvalidStateError");
    }
    this.remoteDescription = d;
    this.applied.push(d);
    this.setSignalingState(d.type === "offer" ? "have-remote-offer" : "stable");
  }
  private setSignalingState(state: RTCSignalingState): void {
    if (this.signalingState === state) return;
    this.signalingState = state;
    this.onsignalingstatechange?.(new Event("signalingstatechange"));
  }
  async addIceCandidate(c: RTCIceCandidateInit): Promise<void> {
    this.candidates.push(c);
  }
  addTrack(track: MediaStreamTrack): RTCRtpSender {
    this.tracks.push(track);
    return { track } as RTCRtpSender;
  }
  close(): void {
    this.connectionState = "closed";
  }

  // Test drivers.
  setIceState(state: RTCIceConnectionState): void {
    this.iceConnectionState = state;
    this.oniceconnectionstatechange?.(new Event("iceconnectionstatechange"));
  }
  gather(candidate: string, sdpMid: string | null, sdpMLineIndex: number | null): void {
    this.onicecandidate?.({ candidate: { candidate, sdpMid, sdpMLineIndex } } as never);
  }
  receiveChannel(label = "data"): FakeDataChannel {
    const channel = new FakeDataChannel(label);
    this.ondatachannel?.({ channel } as never);
    return channel;
  }
}

export function fakePeerConnection(config: RTCConfiguration): RTCPeerConnection {
  return new FakePeerConnection(config) as unknown as RTCPeerConnection;
}

/** Lets queued promise callbacks run (under fake timers too). */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
