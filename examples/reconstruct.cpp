/*
 * Scales random points to unit length, reconstructs a surface from them at depth 6 and prints the
 * mesh's size.
 */
#include <Orvane/Reconstruct.h>
#include <iostream>
int main() {
    Orvane::Points points = Orvane::Points::Random(20000, 3);
    points.rowwise().normalize();  // a unit sphere
    Orvane::Options options; options.depth = 6;
    Orvane::Mesh mesh = Orvane::ReconstructMesh(points, options);
    std::cout << mesh.vertices.rows() << " vertices, " << mesh.polygons.size() << " polygons\n";
}
