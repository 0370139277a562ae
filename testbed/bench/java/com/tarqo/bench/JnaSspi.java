package com.tarqo.bench;

import com.sun.jna.Library;
import com.sun.jna.Memory;
import com.sun.jna.Native;
import com.sun.jna.Pointer;
import com.sun.jna.Structure;
import com.sun.jna.ptr.IntByReference;

import java.nio.charset.StandardCharsets;

/**
 * The provider called from Java through JNA, the way pure-Java SSPI bindings do it: Structure
 * classes for the handles and buffer descriptors, and a fresh output descriptor with a token area
 * of the package's maximum size at every step.
 */
final class JnaSspi {
    static final int SECBUFFER_VERSION = 0;
    static final int SECBUFFER_TOKEN = 2;
    static final int SECPKG_CRED_OUTBOUND = 2;
    static final int SECURITY_NATIVE_DREP = 0x10;
    static final int MAX_TOKEN_SIZE = 12288;

    @Structure.FieldOrder({"dwLower", "dwUpper"})
    public static class SecHandle extends Structure {
        public long dwLower;
        public long dwUpper;
    }

    @Structure.FieldOrder({"QuadPart"})
    public static class TimeStamp extends Structure {
        public long QuadPart;
    }

    @Structure.FieldOrder({"cbBuffer", "BufferType", "pvBuffer"})
    public static class SecBuffer extends Structure {
        public int cbBuffer;
        public int BufferType;
        public Pointer pvBuffer;

        public static class ByReference extends SecBuffer implements Structure.ByReference {
        }
    }

    @Structure.FieldOrder({"ulVersion", "cBuffers", "pBuffers"})
    public static class SecBufferDesc extends Structure {
        public int ulVersion;
        public int cBuffers;
        public SecBuffer.ByReference pBuffers;

        /** A descriptor of one token buffer of the given size, in memory of its own. */
        SecBufferDesc(int size) {
            ulVersion = SECBUFFER_VERSION;
            cBuffers = 1;
            pBuffers = new SecBuffer.ByReference();
            pBuffers.BufferType = SECBUFFER_TOKEN;
            pBuffers.cbBuffer = size;
            pBuffers.pvBuffer = new Memory(size);
        }

        /** A descriptor of one token buffer holding a copy of the bytes. */
        SecBufferDesc(byte[] token) {
            this(token.length);
            pBuffers.pvBuffer.write(0, token, 0, token.length);
        }

        byte[] TokenBytes() {
            return pBuffers.pvBuffer.getByteArray(0, pBuffers.cbBuffer);
        }
    }

    public interface Secur32 extends Library {
        int AcquireCredentialsHandleW(Pointer principal, Pointer packageName, int credentialUse,
                                      Pointer logonId, Pointer authData, Pointer getKeyFunction,
                                      Pointer getKeyArgument, SecHandle credential, TimeStamp expiry);

        int InitializeSecurityContextW(SecHandle credential, SecHandle context, Pointer targetName,
                                       int contextRequirements, int reserved1, int targetDataRep,
                                       SecBufferDesc input, int reserved2, SecHandle newContext,
                                       SecBufferDesc output, IntByReference contextAttributes,
                                       TimeStamp expiry);

        int DeleteSecurityContext(SecHandle context);

        int FreeCredentialsHandle(SecHandle credential);
    }

    /** A NUL-terminated UTF-16 string in native memory, as SEC_WCHAR* is on Linux. */
    static Pointer WideString(String text) {
        byte[] bytes = (text + "\0").getBytes(StandardCharsets.UTF_16LE);
        Memory memory = new Memory(bytes.length);
        memory.write(0, bytes, 0, bytes.length);
        return memory;
    }

    final Secur32 library;
    final Pointer targetName;
    final SecHandle credential = new SecHandle();

    JnaSspi(String libraryPath, String packageName, String servicePrincipalName) {
        library = Native.load(libraryPath, Secur32.class);
        targetName = WideString(servicePrincipalName);
        int status = library.AcquireCredentialsHandleW(WideString(""), WideString(packageName),
                                                       SECPKG_CRED_OUTBOUND, null, null, null, null,
                                                       credential, new TimeStamp());
        if (status != 0) {
            throw new IllegalStateException("AcquireCredentialsHandleW 0x" + Integer.toHexString(status));
        }
    }

    /** One token step: the first one of a new context when serverToken is null. */
    byte[] Step(SecHandle context, byte[] serverToken, int requirements) {
        SecBufferDesc output = new SecBufferDesc(MAX_TOKEN_SIZE);
        SecBufferDesc input = serverToken == null ? null : new SecBufferDesc(serverToken);
        IntByReference attributes = new IntByReference();
        int status = library.InitializeSecurityContextW(credential, serverToken == null ? null : context,
                                                        targetName, requirements, 0, SECURITY_NATIVE_DREP,
                                                        input, 0, context, output, attributes,
                                                        new TimeStamp());
        if (status != 0 && status != 0x00090312) {
            throw new IllegalStateException("InitializeSecurityContextW 0x" + Integer.toHexString(status));
        }
        return output.TokenBytes();
    }
}
