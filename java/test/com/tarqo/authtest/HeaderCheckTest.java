package com.tarqo.authtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import org.junit.Test;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;

/**
 * The module's header must declare exactly the functions that javac -h derives from the Java
 * class: a renamed method or a changed parameter type would otherwise surface only as an
 * UnsatisfiedLinkError at the driver's first login.
 */
public class HeaderCheckTest {
    private static final Pattern DECLARATION = Pattern.compile("JNIEXPORT[^;]*;");
    private static final Pattern SIGNATURE = Pattern.compile("Method:\\s*(\\S+)\\s*\\*\\s*Signature:\\s*(\\S+)");

    /** The JNIEXPORT declarations with comments dropped and white space collapsed. */
    static List<String> declarations(String header) {
        String code = header.replaceAll("(?s)/\\*.*?\\*/", " ").replaceAll("//[^\n]*", " ");
        List<String> result = new ArrayList<>();
        Matcher m = DECLARATION.matcher(code);
        while (m.find()) {
            result.add(m.group().replaceAll("\\s+", " ").replaceAll(" ?([(),;*]) ?", "$1"));
        }
        return result;
    }

    /** "method signature" from the comment blocks javac writes above each declaration. */
    static List<String> signatures(String header) {
        List<String> result = new ArrayList<>();
        Matcher m = SIGNATURE.matcher(header);
        while (m.find()) {
            result.add(m.group(1) + " " + m.group(2));
        }
        return result;
    }

    private static String generatedHeader() throws IOException {
        Path out = Files.createTempDirectory("tq-javah");
        try {
            JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
            assertTrue("no system Java compiler (a JDK is needed, not a JRE)", javac != null);
            ByteArrayOutputStream messages = new ByteArrayOutputStream();
            int rc = javac.run(null, messages, messages, "-h", out.resolve("h").toString(), "-d",
                    out.resolve("classes").toString(), TestSettings.require("tq.test.javaSource"));
            assertEquals("javac -h failed: " + messages.toString(StandardCharsets.UTF_8.name()), 0, rc);
            return new String(Files.readAllBytes(out.resolve("h").resolve("com_tarqo_util_UtilType2SecurityContext.h")),
                    StandardCharsets.UTF_8);
        } finally {
            try (Stream<Path> walk = Files.walk(out)) {
                walk.sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
            }
        }
    }

    private static void assertSameLists(String what, List<String> expected, List<String> actual) {
        if (expected.equals(actual)) {
            return;
        }
        StringBuilder report = new StringBuilder("the module's header and javac -h differ in their " + what + ":\n");
        for (String line : expected) {
            if (!actual.contains(line)) {
                report.append("  only in javac -h:        ").append(line).append('\n');
            }
        }
        for (String line : actual) {
            if (!expected.contains(line)) {
                report.append("  only in the module's header: ").append(line).append('\n');
            }
        }
        report.append("  javac -h:        ").append(expected).append('\n');
        report.append("  module's header: ").append(actual);
        fail(report.toString());
    }

    @Test
    public void headerMatchesJavacOutput() throws IOException {
        String generated = generatedHeader();
        String module = new String(Files.readAllBytes(Paths.get(TestSettings.require("tq.test.moduleHeader"))),
                StandardCharsets.UTF_8);
        List<String> expected = declarations(generated);
        assertEquals("javac -h wrote an unexpected number of native methods: " + expected, 6, expected.size());
        assertSameLists("declarations", expected, declarations(module));
        assertSameLists("method signatures", signatures(generated), signatures(module));
    }

    /** The normalisation must not hide a difference in a parameter type. */
    @Test
    public void normalisationKeepsTypes() {
        List<String> a = declarations("JNIEXPORT void JNICALL Java_x_Y_m\n  (JNIEnv *, jclass, jlong); /* c */");
        List<String> b = declarations("JNIEXPORT void JNICALL Java_x_Y_m (JNIEnv*,jobject,jlong);");
        assertEquals("[JNIEXPORT void JNICALL Java_x_Y_m(JNIEnv*,jclass,jlong);]", a.toString());
        assertTrue(!a.equals(b));
    }
}
