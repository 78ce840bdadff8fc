package com.kelbrin.torvo;

/**
 * A node of the local mesh. {@link #launch()} runs the node on the calling
 * thread until {@link #terminate()} (or an interrupt signal) stops it; every
 * other method may be called from any thread and returns at once, its
 * effect arriving later as a callback on the launching thread.
 *
 * The native code calls the methods below by name and descriptor; each
 * hands its arguments to the {@link Listener} given to the constructor.
 */
public class MeshMessaging {

    /** Receives every callback of the node, on the thread inside launch(). */
    public interface Listener {
        default void recvData(String node, String channel, String type, byte[][] payload) {}
        default void recvFileNotify(String node, String channel, String fileName, String hash,
                                    String exchangeId, String type, long size, String key) {}
        default void recvFileChunk(String node, String channel, String fileName, String hash,
                                   String exchangeId, String type, long size, long offset) {}
        default void recvFileComplete(String node, String channel, String fileName, String hash,
                                      String exchangeId, String type, long size, String path) {}
        default void recvFileFailed(String node, String channel, String fileName, String hash,
                                    String exchangeId, int reason) {}
        default void sendFileChunk(String node, String channel, String path, String hash,
                                   String exchangeId, String type, long size, long offset,
                                   long chunkLength) {}
        default void sendFileComplete(String node, String channel, String path, String hash,
                                      String exchangeId, String type, long size) {}
        default void recvError(String text) {}
        default void onNodeAppeared(String node) {}
        default void onNodeDisappeared(String node) {}
        default void onNodeJoined(String node, String channel, String address) {}
        default void onNodeParted(String node, String channel) {}
        default void onConnectedNodes(int requestId, String channel, String[] nodes) {}
        default void onCoreListening() {}
        default void onActiveNetIface(String name, String ip, String mac) {}
    }

    /** Reason of recvFileFailed: the fetch failed. */
    public static final int REASON_FAILED = -2;
    /** Reason of recvFileFailed: the fetch timed out. */
    public static final int REASON_TIME_OUT = -3;

    static {
        System.loadLibrary("torvo_x86");
    }

    /** The node's name, set by launch() once the node is bound. */
    public String nodename;

    private final Listener listener;

    public MeshMessaging(Listener listener) {
        this.listener = listener != null ? listener : new Listener() {};
    }

    // ------------------------------------------------------------ natives

    public native int launch();
    public native int terminate();
    public native int join_channel(String channel);
    public native int leave_channel(String channel);
    public native int send_data(String node, String channel, String type, byte[][] payload);
    public native int share_file(String node, String channel, String type, String path,
                                 String exchangeId, long timeoutMs);
    public native void accept_file(String key, long timeoutMs, int retries, long chunkSize);
    public native void reject_file(String key);
    public native void cancel_file(String exchangeId);
    public native int set_tmp_folder(String path);
    public native String get_tmp_folder();
    public native void get_connected_nodes(int requestId, String channel);
    public native void set_liveness_timeout(long ms);
    public native String discover_node(String ip, int port, boolean monitor);
    public native void undiscover_node(String name);
    public native void use_udp_discovery(boolean on);
    public native void use_node_expiry(boolean on);
    public native void set_net_iface(String name, String ip, String mac);

    // ------------------------------------------------------------ callbacks

    void recvData(String node, String channel, String type, byte[][] payload) {
        listener.recvData(node, channel, type, payload);
    }

    void recvFileNotify(String node, String channel, String fileName, String hash,
                        String exchangeId, String type, long size, String key) {
        listener.recvFileNotify(node, channel, fileName, hash, exchangeId, type, size, key);
    }

    void recvFileChunk(String node, String channel, String fileName, String hash,
                       String exchangeId, String type, long size, long offset) {
        listener.recvFileChunk(node, channel, fileName, hash, exchangeId, type, size, offset);
    }

    void recvFileComplete(String node, String channel, String fileName, String hash,
                          String exchangeId, String type, long size, String path) {
        listener.recvFileComplete(node, channel, fileName, hash, exchangeId, type, size, path);
    }

    void recvFileFailed(String node, String channel, String fileName, String hash,
                        String exchangeId, int reason) {
        listener.recvFileFailed(node, channel, fileName, hash, exchangeId, reason);
    }

    void sendFileChunk(String node, String channel, String path, String hash,
                       String exchangeId, String type, long size, long offset, long chunkLength) {
        listener.sendFileChunk(node, channel, path, hash, exchangeId, type, size, offset, chunkLength);
    }

    void sendFileComplete(String node, String channel, String path, String hash,
                          String exchangeId, String type, long size) {
        listener.sendFileComplete(node, channel, path, hash, exchangeId, type, size);
    }

    void recvError(String text) {
        listener.recvError(text);
    }

    void onNodeAppeared(String node) {
        listener.onNodeAppeared(node);
    }

    void onNodeDisappeared(String node) {
        listener.onNodeDisappeared(node);
    }

    void onNodeJoined(String node, String channel, String address) {
        listener.onNodeJoined(node, channel, address);
    }

    void onNodeParted(String node, String channel) {
        listener.onNodeParted(node, channel);
    }

    void onConnectedNodes(int requestId, String channel, String[] nodes) {
        listener.onConnectedNodes(requestId, channel, nodes);
    }

    void onCoreListening() {
        listener.onCoreListening();
    }

    void onActiveNetIface(String name, String ip, String mac) {
        listener.onActiveNetIface(name, ip, mac);
    }
}
