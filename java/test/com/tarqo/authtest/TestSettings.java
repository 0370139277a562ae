package com.tarqo.authtest;

/** The settings that the test script hands to a test VM as system properties. */
final class TestSettings {
    private TestSettings() {
    }

    static String require(String name) {
        String value = System.getProperty(name);
        if (value == null || value.isEmpty()) {
            throw new IllegalStateException("system property " + name + " is not set (run through scripts/test-jvm.sh)");
        }
        return value;
    }

    static String realm() {
        return require("tq.test.realm");
    }

    /** The exception that the call raised, or an AssertionError when it returned. */
    interface Call {
        void run() throws Throwable;
    }

    static Throwable raisedBy(Call call) {
        try {
            call.run();
        } catch (Throwable t) {
            return t;
        }
        throw new AssertionError("expected an exception, the call returned");
    }

    /** Asserts class and message exactly; the class must be the named one, not a subclass. */
    static void assertRaises(Class<? extends Throwable> type, String message, Call call) {
        Throwable t = raisedBy(call);
        if (t.getClass() != type || !message.equals(t.getMessage())) {
            AssertionError e = new AssertionError("expected " + type.getName() + " \"" + message + "\", got " + t);
            e.initCause(t);
            throw e;
        }
    }
}
