/*
 * The jar as a named module for Java 9 and later (META-INF/versions/9 of the multi-release jar, so
 * that Java 8 reads the same jar as before): its one package, and nothing it needs beyond
 * java.base. The platform folders under com/tarqo/util/native are no package (native is a
 * keyword), so the loader's resources stay readable from the class path, the module path and a
 * jlink image alike.
 */
module com.tarqo.jdbcauth {
    exports com.tarqo.util;
}
