package com.kelbrin.torvo.tools;

import com.kelbrin.torvo.MeshMessaging;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;

/**
 * Runs one node in this process and drives it from a line protocol:
 * commands on standard input, one line per event on standard output.
 * Used by the node tests, the demo and the benchmarks.
 */
public final class NodeHost implements MeshMessaging.Listener {

    private final OutputStream out = new FileOutputStream(FileDescriptor.out);
    private final MeshMessaging mesh;
    private Thread coreThread;
    private volatile boolean quietData;
    private long receivedMessages;
    private long receivedBytes;
    /** One-way times (ns) of stamped messages since the last lat_report. */
    private long[] latencies;
    private int latencyCount;
    /** Per channel: onNodeJoined calls so far and System.nanoTime() of the last one. */
    private final java.util.HashMap<String, long[]> joins = new java.util.HashMap<>();

    private NodeHost() {
        mesh = new MeshMessaging(this);
    }

    public static void main(String[] args) throws IOException {
        NodeHost host;
        try {
            host = new NodeHost();
        } catch (Throwable e) {
            System.out.println("ERR cannot load the library: " + e);
            System.out.flush();
            System.exit(1);
            return;
        }
        host.emit("READY");
        host.run();
        System.exit(0);
    }

    // ------------------------------------------------------------ output

    /** One whole line per call, flushed at once; callers never interleave. */
    synchronized void emit(String line) {
        try {
            out.write(line.getBytes(StandardCharsets.UTF_8));
            out.write('\n');
            out.flush();
        } catch (IOException e) {
            // The driver is gone; nothing left to tell.
        }
    }

    private void emitCallback(String name, String... tokens) {
        StringBuilder line = new StringBuilder("CB ").append(name);
        for (String token : tokens)
            line.append(' ').append(token);
        emit(line.toString());
    }

    private void ret(String method, String result) {
        emit("RET " + method + " " + result);
    }

    // ------------------------------------------------------------ encodings

    static String encode(String text) {
        if (text == null)
            return "\\N";
        if (text.isEmpty())
            return "\\E";
        StringBuilder token = new StringBuilder();
        for (byte b : text.getBytes(StandardCharsets.UTF_8)) {
            int c = b & 0xff;
            if (c < 0x21 || c >= 0x7f || c == '%' || c == '\\')
                token.append(String.format("%%%02X", c));
            else
                token.append((char) c);
        }
        return token.toString();
    }

    static String decode(String token) {
        if (token.equals("\\N"))
            return null;
        if (token.equals("\\E"))
            return "";
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        for (int i = 0; i < token.length(); ) {
            int c = token.codePointAt(i);
            if (c == '%') {
                int high = i + 1 < token.length() ? Character.digit(token.charAt(i + 1), 16) : -1;
                int low = i + 2 < token.length() ? Character.digit(token.charAt(i + 2), 16) : -1;
                if (high < 0 || low < 0)
                    throw new IllegalArgumentException("bad escape in " + token);
                bytes.write(high * 16 + low);
                i += 3;
            } else {
                byte[] utf8 = new String(Character.toChars(c)).getBytes(StandardCharsets.UTF_8);
                bytes.write(utf8, 0, utf8.length);
                i += Character.charCount(c);
            }
        }
        return new String(bytes.toByteArray(), StandardCharsets.UTF_8);
    }

    static String encodeBytes(byte[][] arrays) {
        if (arrays == null)
            return "\\N";
        if (arrays.length == 0)
            return "\\E";
        StringBuilder token = new StringBuilder();
        for (int i = 0; i < arrays.length; i++) {
            if (i > 0)
                token.append(',');
            if (arrays[i] == null) {
                token.append("\\N");
                continue;
            }
            token.append('x');
            for (byte b : arrays[i])
                token.append(String.format("%02x", b & 0xff));
        }
        return token.toString();
    }

    static byte[][] decodeBytes(String token) {
        if (token.equals("\\N"))
            return null;
        if (token.equals("\\E"))
            return new byte[0][];
        String[] elements = token.split(",", -1);
        byte[][] arrays = new byte[elements.length][];
        for (int i = 0; i < elements.length; i++) {
            String element = elements[i];
            if (element.equals("\\N"))
                continue;
            if (!element.startsWith("x") || element.length() % 2 != 1)
                throw new IllegalArgumentException("bad byte array " + element);
            byte[] bytes = new byte[(element.length() - 1) / 2];
            for (int j = 0; j < bytes.length; j++) {
                int high = Character.digit(element.charAt(1 + 2 * j), 16);
                int low = Character.digit(element.charAt(2 + 2 * j), 16);
                if (high < 0 || low < 0)
                    throw new IllegalArgumentException("bad byte array " + element);
                bytes[j] = (byte) (high * 16 + low);
            }
            arrays[i] = bytes;
        }
        return arrays;
    }

    static String encodeStrings(String[] texts) {
        if (texts == null)
            return "\\N";
        if (texts.length == 0)
            return "\\E";
        StringBuilder token = new StringBuilder();
        for (int i = 0; i < texts.length; i++) {
            if (i > 0)
                token.append(',');
            token.append(encode(texts[i]).replace(",", "%2C"));
        }
        return token.toString();
    }

    // ------------------------------------------------------------ commands

    private void run() throws IOException {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        String line;
        while ((line = in.readLine()) != null) {
            if (line.isEmpty())
                continue;
            String[] words = line.split(" ", -1);
            try {
                if (!command(words))
                    return;
            } catch (RuntimeException e) {
                emit("ERR " + words[0] + ": " + String.valueOf(e.getMessage()).replace('\n', ' '));
            }
        }
    }

    private static void expect(String[] words, int args) {
        if (words.length != args + 1)
            throw new IllegalArgumentException("expects " + args + " argument(s), got " + (words.length - 1));
    }

    private static boolean bool(String token) {
        if (token.equals("true"))
            return true;
        if (token.equals("false"))
            return false;
        throw new IllegalArgumentException("not a boolean: " + token);
    }

    private static String intRet(int rc) {
        return Integer.toString(rc);
    }

    /** false ends the host. */
    private boolean command(String[] w) throws IOException {
        String name = w[0];
        switch (name) {
            case "launch":
                expect(w, 0);
                launch();
                return true;
            case "terminate":
                expect(w, 0);
                ret(name, intRet(mesh.terminate()));
                return true;
            case "join_channel":
                expect(w, 1);
                ret(name, intRet(mesh.join_channel(decode(w[1]))));
                return true;
            case "leave_channel":
                expect(w, 1);
                ret(name, intRet(mesh.leave_channel(decode(w[1]))));
                return true;
            case "send_data":
                expect(w, 4);
                ret(name, intRet(mesh.send_data(decode(w[1]), decode(w[2]), decode(w[3]), decodeBytes(w[4]))));
                return true;
            case "share_file":
                expect(w, 6);
                ret(name, intRet(mesh.share_file(decode(w[1]), decode(w[2]), decode(w[3]), decode(w[4]),
                                                 decode(w[5]), Long.parseLong(w[6]))));
                return true;
            case "accept_file":
                expect(w, 4);
                mesh.accept_file(decode(w[1]), Long.parseLong(w[2]), Integer.parseInt(w[3]), Long.parseLong(w[4]));
                ret(name, "-");
                return true;
            case "reject_file":
                expect(w, 1);
                mesh.reject_file(decode(w[1]));
                ret(name, "-");
                return true;
            case "cancel_file":
                expect(w, 1);
                mesh.cancel_file(decode(w[1]));
                ret(name, "-");
                return true;
            case "set_tmp_folder":
                expect(w, 1);
                ret(name, intRet(mesh.set_tmp_folder(decode(w[1]))));
                return true;
            case "get_tmp_folder":
                expect(w, 0);
                ret(name, encode(mesh.get_tmp_folder()));
                return true;
            case "get_connected_nodes":
                expect(w, 2);
                mesh.get_connected_nodes(Integer.parseInt(w[1]), decode(w[2]));
                ret(name, "-");
                return true;
            case "set_liveness_timeout":
                expect(w, 1);
                mesh.set_liveness_timeout(Long.parseLong(w[1]));
                ret(name, "-");
                return true;
            case "discover_node":
                expect(w, 3);
                ret(name, encode(mesh.discover_node(decode(w[1]), Integer.parseInt(w[2]), bool(w[3]))));
                return true;
            case "undiscover_node":
                expect(w, 1);
                mesh.undiscover_node(decode(w[1]));
                ret(name, "-");
                return true;
            case "use_udp_discovery":
                expect(w, 1);
                mesh.use_udp_discovery(bool(w[1]));
                ret(name, "-");
                return true;
            case "use_node_expiry":
                expect(w, 1);
                mesh.use_node_expiry(bool(w[1]));
                ret(name, "-");
                return true;
            case "set_net_iface":
                expect(w, 3);
                mesh.set_net_iface(decode(w[1]), decode(w[2]), decode(w[3]));
                ret(name, "-");
                return true;
            case "field":
                expect(w, 1);
                if (!w[1].equals("nodename"))
                    throw new IllegalArgumentException("no field " + w[1]);
                emit("FIELD nodename " + encode(mesh.nodename));
                return true;
            case "sleep":
                expect(w, 1);
                try {
                    Thread.sleep(Long.parseLong(w[1]));
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                return true;
            case "echo":
                expect(w, 1);
                emit("ECHO " + w[1]);
                return true;
            case "send_burst":
                expect(w, 4);
                sendBurst(Integer.parseInt(w[1]), Integer.parseInt(w[2]), decode(w[3]), decode(w[4]));
                return true;
            case "send_paced":
                expect(w, 5);
                sendPaced(Integer.parseInt(w[1]), Integer.parseInt(w[2]), Double.parseDouble(w[3]),
                          decode(w[4]), decode(w[5]));
                return true;
            case "stats":
                expect(w, 0);
                synchronized (this) {
                    emit("STATS " + receivedMessages + " " + receivedBytes);
                }
                return true;
            case "joins":
                expect(w, 1);
                synchronized (this) {
                    long[] j = joins.getOrDefault(decode(w[1]), new long[2]);
                    emit("JOINS " + j[0] + " " + j[1]);
                }
                return true;
            case "lat_report":
                expect(w, 0);
                latReport();
                return true;
            case "quiet_data":
                expect(w, 1);
                if (!w[1].equals("0") && !w[1].equals("1"))
                    throw new IllegalArgumentException("quiet_data takes 0 or 1");
                quietData = w[1].equals("1");
                return true;
            case "exit":
                System.exit(0);
                return false;
            default:
                emit("ERR unknown command " + encode(name));
                return true;
        }
    }

    private volatile boolean launchReturned;

    private synchronized void launch() {
        // The RET line of the previous launch goes out just before its
        // thread ends: a launch that follows it at once waits for that end.
        if (coreThread != null && launchReturned) {
            try {
                coreThread.join(2000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        if (coreThread != null && coreThread.isAlive()) {
            emit("ERR launch: a node is already running");
            return;
        }
        launchReturned = false;
        coreThread = new Thread(() -> {
            int rc = mesh.launch();
            launchReturned = true;
            ret("launch", intRet(rc));
        }, "torvo-core");
        coreThread.setDaemon(true);
        coreThread.start();
    }

    /** One benchmark message: the sequence number and the sending time up front. */
    private boolean sendStamped(int seq, int size, String channel, String type) {
        byte[] payload = new byte[size];
        ByteBuffer header = ByteBuffer.wrap(payload);
        if (size >= 8)
            header.putLong((long) seq);
        if (size >= 16)
            header.putLong(System.nanoTime());
        return mesh.send_data(null, channel, type, new byte[][] { payload }) == 0;
    }

    private void sendBurst(int count, int size, String channel, String type) {
        int sent = 0;
        for (int seq = 0; seq < count; seq++)
            if (sendStamped(seq, size, channel, type))
                sent++;
        ret("send_burst", Integer.toString(sent));
    }

    /** Like send_burst, each message at its own time on a fixed rate. */
    private void sendPaced(int count, int size, double rate, String channel, String type) {
        if (rate <= 0)
            throw new IllegalArgumentException("rate must be positive");
        long start = System.nanoTime();
        int sent = 0;
        for (int seq = 0; seq < count; seq++) {
            long due = start + (long) (seq * 1e9 / rate);
            long wait;
            while ((wait = due - System.nanoTime()) > 0)
                java.util.concurrent.locks.LockSupport.parkNanos(wait);
            if (sendStamped(seq, size, channel, type))
                sent++;
        }
        ret("send_paced", Integer.toString(sent));
    }

    /**
     * "LAT <count> <p50 us> <p99 us>" of the messages received since the
     * last report, from the sending time each carries (both ends read the
     * same monotonic clock when they run on one machine); then starts over.
     */
    private void latReport() {
        long[] sorted;
        synchronized (this) {
            sorted = latencies == null ? new long[0] : java.util.Arrays.copyOf(latencies, latencyCount);
            latencyCount = 0;
        }
        java.util.Arrays.sort(sorted);
        int n = sorted.length;
        double p50 = n == 0 ? 0 : sorted[n / 2] / 1e3;
        double p99 = n == 0 ? 0 : sorted[Math.min(n - 1, (int) (n * 0.99))] / 1e3;
        emit(String.format(java.util.Locale.ROOT, "LAT %d %.1f %.1f", n, p50, p99));
    }

    // ------------------------------------------------------------ callbacks

    @Override
    public void recvData(String node, String channel, String type, byte[][] payload) {
        long now = System.nanoTime();
        long bytes = 0;
        if (payload != null)
            for (byte[] frame : payload)
                bytes += frame == null ? 0 : frame.length;
        long sentAt = payload != null && payload.length > 0 && payload[0] != null && payload[0].length >= 16
                ? ByteBuffer.wrap(payload[0]).getLong(8) : 0;
        synchronized (this) {
            receivedMessages++;
            receivedBytes += bytes;
            if (sentAt > 0 && latencies == null)
                latencies = new long[1 << 20];
            if (sentAt > 0 && latencyCount < latencies.length)
                latencies[latencyCount++] = now - sentAt;
        }
        if (!quietData)
            emitCallback("recvData", encode(node), encode(channel), encode(type), encodeBytes(payload));
    }

    @Override
    public void recvFileNotify(String node, String channel, String fileName, String hash,
                               String exchangeId, String type, long size, String key) {
        emitCallback("recvFileNotify", encode(node), encode(channel), encode(fileName), encode(hash),
                     encode(exchangeId), encode(type), Long.toString(size), encode(key));
    }

    @Override
    public void recvFileChunk(String node, String channel, String fileName, String hash,
                              String exchangeId, String type, long size, long offset) {
        emitCallback("recvFileChunk", encode(node), encode(channel), encode(fileName), encode(hash),
                     encode(exchangeId), encode(type), Long.toString(size), Long.toString(offset));
    }

    @Override
    public void recvFileComplete(String node, String channel, String fileName, String hash,
                                 String exchangeId, String type, long size, String path) {
        emitCallback("recvFileComplete", encode(node), encode(channel), encode(fileName), encode(hash),
                     encode(exchangeId), encode(type), Long.toString(size), encode(path));
    }

    @Override
    public void recvFileFailed(String node, String channel, String fileName, String hash,
                               String exchangeId, int reason) {
        emitCallback("recvFileFailed", encode(node), encode(channel), encode(fileName), encode(hash),
                     encode(exchangeId), Integer.toString(reason));
    }

    @Override
    public void sendFileChunk(String node, String channel, String path, String hash,
                              String exchangeId, String type, long size, long offset, long chunkLength) {
        emitCallback("sendFileChunk", encode(node), encode(channel), encode(path), encode(hash),
                     encode(exchangeId), encode(type), Long.toString(size), Long.toString(offset),
                     Long.toString(chunkLength));
    }

    @Override
    public void sendFileComplete(String node, String channel, String path, String hash,
                                 String exchangeId, String type, long size) {
        emitCallback("sendFileComplete", encode(node), encode(channel), encode(path), encode(hash),
                     encode(exchangeId), encode(type), Long.toString(size));
    }

    @Override
    public void recvError(String text) {
        emitCallback("recvError", encode(text));
    }

    @Override
    public void onNodeAppeared(String node) {
        emitCallback("onNodeAppeared", encode(node));
    }

    @Override
    public void onNodeDisappeared(String node) {
        emitCallback("onNodeDisappeared", encode(node));
    }

    @Override
    public void onNodeJoined(String node, String channel, String address) {
        long now = System.nanoTime();
        synchronized (this) {
            long[] j = joins.computeIfAbsent(channel, c -> new long[2]);
            j[0]++;
            j[1] = now;
        }
        emitCallback("onNodeJoined", encode(node), encode(channel), encode(address));
    }

    @Override
    public void onNodeParted(String node, String channel) {
        emitCallback("onNodeParted", encode(node), encode(channel));
    }

    @Override
    public void onConnectedNodes(int requestId, String channel, String[] nodes) {
        emitCallback("onConnectedNodes", Integer.toString(requestId), encode(channel), encodeStrings(nodes));
    }

    @Override
    public void onCoreListening() {
        emitCallback("onCoreListening");
    }

    @Override
    public void onActiveNetIface(String name, String ip, String mac) {
        emitCallback("onActiveNetIface", encode(name), encode(ip), encode(mac));
    }
}
