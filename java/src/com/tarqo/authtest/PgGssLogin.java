package com.tarqo.authtest;

import com.tarqo.util.UtilType2SecurityContext;

import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * A minimal PostgreSQL client that logs in with the operating system's identity through the
 * native module (AuthenticationGSS) and asks the server who it is. Test and demo code: one
 * connection, protocol 3.0, no TLS, no password methods.
 */
public final class PgGssLogin {
    /** The packages of nativeInitialize2; Negotiate goes through nativeInitialize. */
    public enum Package {
        KERBEROS(3), NEGOTIATE(1), NTLM(2);

        public final int selector;

        Package(int selector) {
            this.selector = selector;
        }

        public static Package parse(String name) {
            return valueOf(name.trim().toUpperCase(Locale.ROOT));
        }
    }

    /** What a login did: the token steps and sizes, and the server's answer. */
    public static final class Result {
        public Package pkg;
        public int steps;
        public final List<Integer> sent = new ArrayList<>();
        public final List<Integer> received = new ArrayList<>();
        public String currentUser;

        @Override
        public String toString() {
            return String.format(Locale.ROOT, "package=%s steps=%d sent=%s received=%s current_user=%s",
                    pkg, steps, sent, received, currentUser);
        }
    }

    /** An ErrorResponse from the server, with its message text. */
    public static final class ServerError extends Exception {
        private static final long serialVersionUID = 1L;
        public final String sqlState;

        ServerError(String sqlState, String message) {
            super(message);
            this.sqlState = sqlState;
        }
    }

    private static final int PROTOCOL_3_0 = 196608;
    private static final int MAX_AUTH_MESSAGES = 32;
    private static final int TIMEOUT_MS = 15000;

    private PgGssLogin() {
    }

    public static Result login(String host, int port, String user, String database, String spn, Package pkg)
            throws Exception {
        Result result = new Result();
        result.pkg = pkg;
        long handle = UtilType2SecurityContext.nativeCreate();
        Exception failure = null;
        try (Socket socket = new Socket()) {
            socket.connect(new InetSocketAddress(host, port), TIMEOUT_MS);
            socket.setSoTimeout(TIMEOUT_MS);
            DataInputStream in = new DataInputStream(socket.getInputStream());
            OutputStream out = socket.getOutputStream();
            if (pkg == Package.NEGOTIATE) {
                UtilType2SecurityContext.nativeInitialize(handle, spn);
            } else {
                UtilType2SecurityContext.nativeInitialize2(handle, spn, pkg.selector);
            }
            sendStartup(out, user, database);
            authenticate(in, out, handle, result);
            waitForReady(in);
            result.currentUser = querySingleValue(in, out, "SELECT current_user");
            sendMessage(out, 'X', new byte[0]);
        } catch (Exception e) {
            failure = e;
            throw e;
        } finally {
            try {
                UtilType2SecurityContext.nativeCleanup(handle);
            } catch (Exception e) {
                if (failure == null) {
                    throw e;
                }
                failure.addSuppressed(e);
            }
        }
        return result;
    }

    private static void authenticate(DataInputStream in, OutputStream out, long handle, Result result)
            throws Exception {
        for (int i = 0; i < MAX_AUTH_MESSAGES; i++) {
            Message message = readMessage(in);
            if (message.type == 'E') {
                throw parseError(message.body);
            }
            if (message.type == 'N') {
                continue;
            }
            if (message.type != 'R' || message.body.length < 4) {
                throw new IOException("unexpected message '" + message.type + "' during authentication");
            }
            int code = readInt(message.body, 0);
            byte[] clientToken;
            switch (code) {
            case 0:
                return;
            case 7:
                result.steps++;
                clientToken = UtilType2SecurityContext.nativeGetSecurityToken(handle, null);
                if (clientToken == null) {
                    throw new IOException("the first step produced no token");
                }
                break;
            case 8:
                byte[] serverToken = new byte[message.body.length - 4];
                System.arraycopy(message.body, 4, serverToken, 0, serverToken.length);
                result.received.add(serverToken.length);
                result.steps++;
                clientToken = UtilType2SecurityContext.nativeGetSecurityToken(handle, serverToken);
                break;
            default:
                throw new IOException("the server asks for authentication method " + code + ", not GSSAPI");
            }
            if (clientToken != null) {
                result.sent.add(clientToken.length);
                sendMessage(out, 'p', clientToken);
            }
        }
        throw new IOException("no AuthenticationOk after " + MAX_AUTH_MESSAGES + " messages");
    }

    private static void waitForReady(DataInputStream in) throws Exception {
        for (int i = 0; i < 256; i++) {
            Message message = readMessage(in);
            if (message.type == 'E') {
                throw parseError(message.body);
            }
            if (message.type == 'Z') {
                return;
            }
        }
        throw new IOException("no ReadyForQuery");
    }

    private static String querySingleValue(DataInputStream in, OutputStream out, String sql) throws Exception {
        sendMessage(out, 'Q', cString(sql));
        String value = null;
        ServerError error = null;
        for (int i = 0; i < 256; i++) {
            Message message = readMessage(in);
            switch (message.type) {
            case 'E':
                error = parseError(message.body);
                break;
            case 'D':
                if (value == null && readShort(message.body, 0) > 0) {
                    int length = readInt(message.body, 2);
                    value = length < 0 ? null : new String(message.body, 6, length, StandardCharsets.UTF_8);
                }
                break;
            case 'Z':
                if (error != null) {
                    throw error;
                }
                return value;
            default:
                break;
            }
        }
        throw new IOException("no ReadyForQuery after the query");
    }

    private static final class Message {
        char type;
        byte[] body;
    }

    private static Message readMessage(DataInputStream in) throws IOException {
        Message message = new Message();
        message.type = (char) in.readUnsignedByte();
        int length = in.readInt();
        if (length < 4 || length > (1 << 24)) {
            throw new IOException("bad message length " + length);
        }
        message.body = new byte[length - 4];
        in.readFully(message.body);
        return message;
    }

    private static void sendStartup(OutputStream out, String user, String database) throws IOException {
        ByteArrayOutputStream body = new ByteArrayOutputStream();
        DataOutputStream data = new DataOutputStream(body);
        data.writeInt(PROTOCOL_3_0);
        for (String s : new String[] {"user", user, "database", database}) {
            data.write(cString(s));
        }
        data.write(0);
        DataOutputStream packet = new DataOutputStream(out);
        packet.writeInt(body.size() + 4);
        body.writeTo(packet);
        packet.flush();
    }

    private static void sendMessage(OutputStream out, char type, byte[] body) throws IOException {
        DataOutputStream packet = new DataOutputStream(out);
        packet.writeByte(type);
        packet.writeInt(body.length + 4);
        packet.write(body);
        packet.flush();
    }

    private static ServerError parseError(byte[] body) {
        String message = null;
        String state = null;
        int i = 0;
        while (i < body.length && body[i] != 0) {
            byte field = body[i++];
            int end = i;
            while (end < body.length && body[end] != 0) {
                end++;
            }
            String value = new String(body, i, end - i, StandardCharsets.UTF_8);
            if (field == 'M') {
                message = value;
            } else if (field == 'C') {
                state = value;
            }
            i = end + 1;
        }
        return new ServerError(state, message != null ? message : "server error without a message");
    }

    private static byte[] cString(String s) {
        byte[] text = s.getBytes(StandardCharsets.UTF_8);
        byte[] result = new byte[text.length + 1];
        System.arraycopy(text, 0, result, 0, text.length);
        return result;
    }

    private static int readInt(byte[] b, int at) {
        return ((b[at] & 0xff) << 24) | ((b[at + 1] & 0xff) << 16) | ((b[at + 2] & 0xff) << 8) | (b[at + 3] & 0xff);
    }

    private static int readShort(byte[] b, int at) {
        return ((b[at] & 0xff) << 8) | (b[at + 1] & 0xff);
    }

    /** Usage: PgGssLogin HOST PORT USER DATABASE SPN PACKAGE; prints one line and exits 0 on success. */
    public static void main(String[] args) {
        if (args.length != 6) {
            System.err.println("usage: PgGssLogin HOST PORT USER DATABASE SPN Kerberos|Negotiate|NTLM");
            System.exit(2);
        }
        try {
            Result result = login(args[0], Integer.parseInt(args[1]), args[2], args[3], args[4], Package.parse(args[5]));
            System.out.println(result);
        } catch (Exception e) {
            System.out.println("package=" + args[5] + " FAILED: " + e);
            System.exit(1);
        }
    }
}
